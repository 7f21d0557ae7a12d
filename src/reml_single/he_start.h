#pragma once
// Haseman-Elston start values of the dense single-trait REML methods: the
// regression of residual cross-products r_j r_k on K_jk over the off-diagonal
// pairs of K, and the guarded routine that floors its result and falls back to a
// 0.3/0.7 split of var(y) when the regression gives nothing usable.
#include <Eigen/Dense>

#include <string>

#include "core/run_log.h"
#include "numerics/trait_scale.h"

namespace quennix {

struct HE_result {
    double sigma_a2;
    double sigma_e2;
    double h2;
};

// y is residualised on X by least squares; up to 3000 records every pair below
// the diagonal enters, beyond that 1,000,000 pairs taken with a fixed column
// stride. The ratio is clamped to [0.01, 0.95] (0.1/0.9 and 0.5/0.5 splits).
// Throws std::runtime_error when K is not n x n, X has not n rows, n does not
// exceed the columns of X, or y or X holds a value that is not finite.
template <typename Scalar>
HE_result HE_regression_fast_impl(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K,
                                  const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

// Start values of at least the floor var(y)*1e-8 (1e-12 when var(y) < 1e-4):
// the regression's, or 0.3 var(y) and 0.7 var(y) when the regression fails or
// gives a component that is not positive. With `verbose`, one "📊 <label> ..."
// line (and a warning when the regression threw) goes to the log, its
// variances converted by `units` when y is a standardised trait. A failure of
// the regression never escapes; the dimension checks above do.
template <typename Scalar>
HE_result compute_single_reml_he_initial(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K,
                                         const Eigen::MatrixXd& X, const Eigen::VectorXd& y, Logger& logger,
                                         const std::string& label, bool verbose,
                                         const TraitScale& units = TraitScale{});

}  // namespace quennix
