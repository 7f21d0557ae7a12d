#pragma once
// The dense two-trait results: the block in the run log and the result file
// (output prefix + ".bivar_results.txt").
#include <ostream>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "reml_bivariate/bivar_reml.h"
#include "report/boundary.h"

namespace quennix {

// What the result file says about the run besides the fit.
struct BivarRunSummary {
    std::string phenotype_path;
    std::string kinship_path;
    int trait1_position = 0;  // 1-based
    int trait2_position = 0;
    long long records = 0;
    std::vector<std::string> names1, names2;  // kept fixed-effect columns
    std::string output_prefix;
    double seconds = 0.0;
};

std::string bivar_results_path(const std::string& prefix);  // prefix + ".bivar_results.txt"

// The variance-boundary and genetic-correlation checks of the fit.
BoundaryDiagnostic diagnose_bivar_result(const BivarREMLResult& result);

// "📊 Bivariate REML Analysis Results" and its tables.
void log_bivar_results(Logger& log, const BivarREMLResult& result, double seconds,
                       const BoundaryDiagnostic& boundary);

// The result file's text.
void write_bivar_results(std::ostream& out, const BivarREMLResult& result, const BivarRunSummary& summary,
                         const BoundaryDiagnostic& boundary);

}  // namespace quennix
