#pragma once
// Cholesky and LDLT factorisations that retry with a growing ridge on the
// diagonal, so a nearly singular covariance matrix still gives a usable factor.
#include <Eigen/Dense>

namespace quennix {

// Factorises M (symmetric; its lower triangle is read). When that fails, tries
// M + j*I for j = 1e-10, 1e-9, ... up to max_tries times. On success `jitter`
// holds the ridge added (0 for the plain factorisation) and the result is true;
// after max_tries failures the result is false and `jitter` is left at the
// value after the last tenfold step (1.0 for the usual 10 tries). `llt` always
// holds the last attempt. A factor with a non-finite or non-positive pivot
// counts as a failure even when Eigen reports success (it does for NaN input).
bool llt_with_jitter(const Eigen::MatrixXd& M, Eigen::LLT<Eigen::MatrixXd>& llt, double& jitter,
                     int max_tries = 10);

// The same schedule with a pivoted LDLT. An attempt fails when Eigen reports a
// breakdown or a pivot of D is not finite; an indefinite M whose pivots are
// finite is accepted, as the LDLT is meant for.
bool ldlt_with_jitter(const Eigen::MatrixXd& M, Eigen::LDLT<Eigen::MatrixXd>& ldlt, double& jitter,
                      int max_tries = 10);

// What the jitter schedules (and other callers) count as a usable factor.
bool llt_factor_ok(const Eigen::LLT<Eigen::MatrixXd>& llt);
bool ldlt_factor_ok(const Eigen::LDLT<Eigen::MatrixXd>& ldlt);

}  // namespace quennix
