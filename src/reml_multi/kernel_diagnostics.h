#pragma once
// How well the variance components of a multi-kernel model can be told apart:
// the centered Frobenius correlation of each kernel with the identity (a kernel
// close to I is confounded with the residual), its diagonal mean and spread,
// and the correlations between kernels (nearly proportional kernels are
// confounded with each other). Logged as a table; high correlations become
// warning texts.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

class Logger;

constexpr double MULTI_KERNEL_CORR_THRESHOLD = 0.95;

// corr(K, I) without forming I: NaN for a kernel that is not square, is empty,
// or has no spread (a constant kernel, or n = 1).
double kernel_identity_correlation(const Eigen::MatrixXd& K);
double kernel_identity_correlation(const Eigen::MatrixXf& K);

// The warning for a kernel whose |corr(K, I)| reaches `threshold` (its
// variance is confounded with the residual's); empty below it and for NaN.
std::string identity_confounding_warning(const std::string& name, double corr_I,
                                         double threshold = MULTI_KERNEL_CORR_THRESHOLD);

// Logs that warning for one kernel, for the routes that fit a single kernel;
// returns its text (empty when there is none).
template <typename KernelMatrix>
std::string warn_if_confounded_with_identity(const KernelMatrix& K, const std::string& name, Logger& log,
                                             double threshold = MULTI_KERNEL_CORR_THRESHOLD);

// Fills corr_I (K entries) and pair_corr (K x K, diagonal 1), appends one
// warning per kernel and per pair whose |correlation| reaches `threshold`
// (NaN never does), and logs the table and the warnings.
template <typename KernelMatrix>
void compute_multi_kernel_diagnostics(const std::vector<KernelMatrix>& kernels, const std::vector<std::string>& names,
                                      Logger& log, Eigen::VectorXd& corr_I, Eigen::MatrixXd& pair_corr,
                                      std::vector<std::string>& warnings,
                                      double threshold = MULTI_KERNEL_CORR_THRESHOLD);

}  // namespace quennix
