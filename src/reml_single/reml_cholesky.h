#pragma once
// The Cholesky dense single-trait REML method (--var-method 2): AI-REML with
// V = sigma_a2 K + sigma_e2 I factorised by LAPACK in every iteration, the
// projection applied through that factor, and tr(P), tr(PK) of the score from
// 48 Hutchinson probes. For moderate n: one O(n^3) factorisation per evaluated
// point and two n x n double matrices besides K.
#include <Eigen/Dense>

#include <ostream>

#include "reml_single/reml_enums.h"

namespace quennix {

// Fits y = Xb + a + e from the sampled-pair HE start, stepping with the halving
// line search on the AI direction or with the scaled dogleg (STEP_DOGLEG). Runs
// at most max(max_iter, 3) iterations; converged when, from the third on, the
// relative change of logL is below 1e-6. Its table and result banner go to
// `out`: the run's log stream in a run, so they reach the console and the log. Returns h2 and publishes the
// result, standard errors included, in g_last_dense_single_variance. Throws
// std::runtime_error "Tolvary_MKL_cho: dimension mismatch" (or the refusals of
// check_dense_single_trait_inputs) for inputs it cannot fit, and
// NumericalFailure when V cannot be factorised even with 2 sigma_e2 on its
// diagonal ("Tolvary_MKL_cho: LLT failure") or the likelihood, score or AI
// matrix is not finite; nothing is published then.
double Tolvary_MKL_cho(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int max_iter,
                       StepMethod step_method, std::ostream& out);
double Tolvary_MKL_cho(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int max_iter,
                       StepMethod step_method, std::ostream& out);

}  // namespace quennix
