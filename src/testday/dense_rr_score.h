#pragma once
// Exact REML score and average-information (AI) matrix of the random-regression
// test-day model, by the entries of theta:
//   score_t  = (y'P dV_t P y - tr(P dV_t)) / 2
//   AI(s, t) = (dV_s P y)' P (dV_t P y) / 2, plus a ridge of
//              1e-8 max(|AI(t, t)|, 1) on the diagonal.
#include <Eigen/Dense>

#include "testday/dense_rr_evaluation.h"
#include "testday/test_day_data.h"

namespace quennix {

// `eval` must be the successful evaluation at `theta` on the same data set and
// Kr; its Cholesky factor is reused. P is formed once (n x n); no dV_t is:
// the genetic traces come from Phi'(P o Kr)Phi, the PE traces from P's
// within-animal blocks, and every dV_t P y from one product of Kr with b
// columns. False, with both outputs untouched, when theta does not unpack, does
// not match `eval`, V cannot be inverted from its factor, or an entry of the
// score or AI is not finite.
bool compute_score_ai_test_day_rr_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                                        const Eigen::VectorXd& theta, const TestDayRRDenseEval& eval,
                                        Eigen::VectorXd& score, Eigen::MatrixXd& AI);

}  // namespace quennix
