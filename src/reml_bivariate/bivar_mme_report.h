#pragma once
// The results of the sparse two-trait MME REML: the block in the run log, the
// result file (prefix + ".bivar_results.txt"), the iteration file (prefix +
// ".iteration.csv"), the breeding-value file (prefix + ".ebv") and the list of
// generated files appended to the result file.
#include <ostream>
#include <string>
#include <vector>

#include "mme/mme_bivar_model.h"
#include "reml_bivariate/bivar_mme_fit.h"
#include "report/boundary.h"
#include "report/reliability_stats.h"

namespace quennix {

class Logger;

// What the result file says about the run besides the fit.
struct BivarMMERunInfo {
    std::string phenotype_path;
    std::string inverse_prefix;
    int trait1_position = 0;  // 1-based
    int trait2_position = 0;
    std::int64_t observations = 0;
    std::int64_t animals = 0;
    std::int64_t fixed_effects = 0;
    double rp_raw = 0.0;
    MMESolverBackend backend = MME_BACKEND_LDLT;
    std::string step_name;  // "default" when --step-method was not given
    TraceMode trace_mode = TRACE_HUTCH;
    bool predict = false;
    std::string output_prefix;
};

// "sparse bivariate MME AI-REML [ldlt]" or "... [pcg/slq]".
std::string bivar_mme_method_label(MMESolverBackend backend);

// h2_1, h2_2, rG, rE, rP of a parameter set.
struct BivarMMERatios {
    double h2_1 = 0.0, h2_2 = 0.0, rG = 0.0, rE = 0.0, rP = 0.0;
};
BivarMMERatios bivar_mme_ratios(const Params2& params);

// The boundary checks of the estimates.
BoundaryDiagnostic diagnose_bivar_mme(const Params2& params);

// "📊 Bivariate MME REML Analysis Results" and its tables.
void log_bivar_mme_results(Logger& log, const BivarMMEFitResult& fit, const BivarMMERunInfo& info,
                           const BoundaryDiagnostic& boundary);

// The result file's text.
void write_bivar_mme_results(std::ostream& out, const BivarMMEFitResult& fit, const BivarMMERunInfo& info,
                             const BoundaryDiagnostic& boundary);

// The iteration file's text: a header and one comma-separated row per record.
void write_bivariate_mme_iteration_csv(std::ostream& out, const std::vector<BivariateMMEIterRecord>& records);

// One row per ID: ID, EBV_T1 (+ SE, PEV, reliability), EBV_T2 (+ the same),
// the three columns of each trait only with a valid reliability record.
// Throws std::runtime_error when a vector's length differs from the IDs'.
void write_bivar_mme_ebv(std::ostream& out, const BLUPSol2& blup, const std::vector<std::string>& ids,
                         const BivarReliabilityStats* reliability);

// "Generated Output Files:" with the paths of the prefix (the ANOVA lines only
// when a ".anova" was written: a model without factors has none).
void write_bivar_mme_output_list(std::ostream& out, const std::string& prefix, bool anova_written,
                                 bool reliability_included);

}  // namespace quennix
