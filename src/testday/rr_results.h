#pragma once
// The report of every random-regression test-day REML fit, whichever engine
// produced it: the log summary, the result file (prefix + ".variance_components.txt")
// and the optimiser trace (prefix + ".rr_iteration.csv"), with the population
// variance curve along the lactation and the 305-day summary.
#include <Eigen/Dense>

#include <string>
#include <utility>
#include <vector>

#include "testday/dense_rr_fit.h"
#include "testday/test_day_data.h"

namespace quennix {

class Logger;

constexpr const char* RR_RESULTS_TITLE = "Single-Trait Random Regression Test-Day Model Results";
constexpr const char* RR_METHOD_EXACT_DOGLEG = "Dense RR-TDM REML (Exact AI, trust-region dogleg)";
constexpr const char* RR_METHOD_EXACT_LINE_SEARCH = "Dense RR-TDM REML (Exact AI, backtracking line search)";
constexpr const char* RR_METHOD_PCG_SLQ_DOGLEG = "Dense RR-TDM REML (matrix-free PCG-SLQ, trust-region dogleg)";
constexpr const char* RR_METHOD_PCG_SLQ_LINE_SEARCH =
    "Dense RR-TDM REML (matrix-free PCG-SLQ, backtracking line search)";

std::string rr_result_path(const std::string& prefix);     // prefix + ".variance_components.txt"
std::string rr_iteration_path(const std::string& prefix);  // prefix + ".rr_iteration.csv"

// The population variances at one DIM value d: phi the Legendre row of the
// scaled d (not clamped), VarG = phi' Ka phi, VarPE = phi' Kpe phi, the
// residual of d's class (a DIM on a break in the lower class; NaN without
// class variances) and the ratios to max(total, 1e-30).
struct RRPointVariance {
    double var_g = 0.0, var_pe = 0.0, residual = 0.0, total = 0.0;
    double h2 = 0.0, pe2 = 0.0, repeatability = 0.0;
};
RRPointVariance rr_variance_at_dim(const DenseTestDayRRData& data, const Eigen::MatrixXd& Ka,
                                   const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid_var, double dim);

// Writes the log summary, then the result file and the trace as one set of
// files, committed before it returns (an unwritable file is an error naming
// its path and leaves neither). An empty `method_label` means the exact
// dogleg fit's label.
void write_test_day_rr_results(const TestDayRRDenseFit& fit, const DenseTestDayRRData& data,
                               const std::string& prefix,
                               const std::vector<std::pair<std::string, std::string>>& input_summary, Logger& log,
                               const std::string& method_label = "");

}  // namespace quennix
