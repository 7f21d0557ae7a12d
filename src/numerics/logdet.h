#pragma once
// Sample variance of a response and log-determinants from Cholesky and LDLT
// factors, as every REML likelihood evaluation needs them.
//
// None of the log-determinants looks at the factor's success flag: a failed
// factorisation gives whatever its stored diagonal gives, and callers check
// success themselves (see numerics/jitter.h). An empty factor gives 0.
#include <Eigen/Dense>

namespace quennix {

// Sum of squared deviations from the mean over max(n - 1, 1); 0 for one entry
// (and for none).
double computeVariance_fast(const Eigen::Ref<const Eigen::VectorXd>& y);
// The same over every entry of m; callers pass the response as one column.
double computeVariance(const Eigen::Ref<const Eigen::MatrixXd>& m);

// 2 * sum log|L_ii|: a zero pivot gives -inf, a NaN pivot NaN.
double logDet_fast(const Eigen::LLT<Eigen::MatrixXd>& llt);
double logdet_from_llt(const Eigen::LLT<Eigen::MatrixXd>& llt);
// 2 * sum log L_ii with every L_ii <= 0 taken as 1e-16 (about -36.8 each).
double logdet_from_llt_small(const Eigen::LLT<Eigen::MatrixXd>& llt);
// sum log D_ii with every D_ii <= 0 taken as 1e-16; the pivoting does not
// change the determinant and is ignored.
double logDet_fast(const Eigen::LDLT<Eigen::MatrixXd>& ldlt);

}  // namespace quennix
