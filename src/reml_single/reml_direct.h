#pragma once
// The Direct dense single-trait REML method (--var-method 1): AI-REML with the
// explicit inverse of V = sigma_a2 K + sigma_e2 I and the explicit projection P
// in every iteration, so its score and AI matrix are exact. O(n^3) work and a
// few n x n double matrices per iteration; the reference among the dense methods.
#include <Eigen/Dense>

#include "core/run_log.h"
#include "numerics/trait_scale.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// Fits y = Xb + a + e from the HE start values, stepping with the halving line
// search on the AI direction, or with the scaled dogleg when `step_method` is
// STEP_DOGLEG. Runs at most max(max_iter, 3) iterations and tests convergence
// (|change of logL| < 1e-6) from the third on. Logs its table and estimates
// and returns the fit's record (standard errors only when it converged).
// Throws std::runtime_error for inputs the model cannot take (sizes, no
// residual degrees of freedom, a constant or non-finite response) and
// NumericalFailure when V cannot be factorised or the likelihood, score or AI
// matrix is not finite. When y is a standardised trait, `units` converts what
// the log shows into the trait's units; the record stays in y's.
DenseSingleVarianceRecord Tolvary_direct(Logger& logger, const Eigen::MatrixXf& K, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                         const TraitScale& units = TraitScale{});
DenseSingleVarianceRecord Tolvary_direct(Logger& logger, const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                         const TraitScale& units = TraitScale{});

// The restricted log-likelihood at (sigma_a2, sigma_e2) as the method evaluates
// its trial points: -(y'Py + log|X'V^-1X| + log|V|)/2, without the constant
// -(n - p) log(2 pi)/2, with 1e-10 on the diagonal of X'V^-1X. False when a
// variance is not above the method's floor (var(y) 1e-10, or 1e-12), when V
// does not factorise even with up to six growing ridges, or when the value is
// not finite.
bool direct_reml_loglik(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double sigma_a2,
                        double sigma_e2, double& loglik);
bool direct_reml_loglik(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double sigma_a2,
                        double sigma_e2, double& loglik);

}  // namespace quennix
