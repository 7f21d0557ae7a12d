#pragma once
// What every multi-component REML entry does after its step controller: the
// iteration table in the run log, delta-method standard errors from the AI at
// the final estimate, the variance shares, the boundary classification, and
// the result record.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/multi_reml_records.h"
#include "reml_multi/trait_units.h"

namespace quennix {

class Logger;

// "<title>\n\n", the column header and one row per trace record, ruled by
// lines of 122 "-" (the caller writes the closing convergence line). The
// stochastic engines add each iterate's Monte-Carlo SE of logL ("mcSE") and
// probe count ("m") after NRfrac. With `units`, the trace is of the
// standardised trait and its log-likelihood and components are shown in the
// trait's units.
void log_multi_reml_iteration_table(Logger& log, const std::string& title,
                                    const std::vector<MultiComponentREMLIterTraceRecord>& trace, int K,
                                    const std::vector<std::string>& names, bool monte_carlo_columns = false,
                                    const MultiREMLUnits* units = nullptr);

struct MultiREMLStandardErrors {
    Eigen::VectorXd sigma_se;  // K + 1
    Eigen::VectorXd h2_se;     // K
    double total_h2_se = MULTI_REML_NA_SE;
    double e2_se = MULTI_REML_NA_SE;  // the residual share's
};

// Every entry MULTI_REML_NA_SE.
MultiREMLStandardErrors multi_reml_na_standard_errors(int K);

// From C = (AI + R)^-1, R_ii = 1e-8 |AI_ii| (the mean |AI_jj| for a zero
// diagonal; LDLT, or the pseudo-inverse when it breaks down):
// se(sigma_i) = sqrt(C_ii), and for the
// shares sigma_k / T, (sum of kernels) / T and sigma_e / T, T = max(sum
// sigma, 1e-12), sqrt(g' C g) with g their gradient over all components (so
// the residual share's SE is the total h2's). A diagonal entry that is not positive
// or a g' C g that is negative or not finite gives MULTI_REML_NA_SE.
MultiREMLStandardErrors multi_reml_delta_method_se(const Eigen::MatrixXd& ai, const Eigen::VectorXd& sigma);

// T = max(sum sigma, 1e-12), the total the variance shares are taken of.
double multi_reml_total_variance(const Eigen::VectorXd& sigma);

// Fills sigma, the standard errors, h2 and total h2, converged, iterations,
// logL, names, method, the boundary classification (logged and appended to
// `warnings`, which becomes the result's list) and the trace from the fit.
// With `units`, the fit is of the standardised trait: the boundaries are judged
// in the driver's units (kernels over their scales) and the record is
// converted to the trait's units.
MultiComponentREMLResult assemble_multi_reml_result(MultiREMLFitState&& fit, const MultiREMLStandardErrors& se,
                                                    double logL, const std::vector<std::string>& names,
                                                    KnownRemlMethod method, double active_threshold,
                                                    const Eigen::VectorXd& kernel_corr_I,
                                                    const Eigen::MatrixXd& kernel_pair_corr,
                                                    std::vector<std::string> warnings, Logger& log,
                                                    const MultiREMLUnits* units = nullptr);

}  // namespace quennix
