#pragma once
// The single-trait animal model on the sparse mixed-model equations: data,
// average-information REML on the full equations, results and breeding values.
#include <string>
#include <vector>

#include "app/mme_setup.h"
#include "mme/mme_uni_step.h"
#include "phenotype/mme_packs.h"

namespace quennix {

// What the full route hands to its report.
struct MMEUniFullResult {
    Params1 params;
    double logL = 0.0;
    SEPack1 se;
    bool se_valid = false;
    bool converged = false;  // strict
    bool practical = false;
    std::string practical_reason;
    int iterations = 1;
    std::string step_name;
    std::string method_label;
    std::vector<std::string> warnings;
};

int run_mme_single_trait(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                         SparseInverseSolver& Asolver, const MMESolverSettings& settings);

// "Boundary convergence" when (converged or practical) and at a boundary, else
// "Converged", "Practical convergence" or "Not converged".
std::string mme_uni_convergence_label(bool converged_or_practical, bool boundary, bool converged, bool practical);

// Log block and result file of the full route; then, with --predict, the BLUP
// with its fixed-effect and breeding-value files (C is the loop's solver).
void report_mme_uni_full(const RunOptions& o, Logger& log, const DataPack1& pack, const MMEUniFullResult& result);
void write_mme_uni_blup(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                        const DataPack1& pack, const Params1& params, CSolver& C);

}  // namespace quennix
