#pragma once
// Score and average-information (AI) matrix of the sparse random-regression
// test-day model, by the entries of theta. With v_k = dV_k P y:
//   score_k = (Py' v_k - tr(P dV_k)) / 2,   AI(i, j) = v_i' P v_j / 2.
// The traces come from Hutchinson probes (adaptive count, Monte-Carlo errors)
// or the whole score from central differences of logL; the AI is the same
// either way. There is no exact-trace mode here: it is served by differences.
#include <Eigen/Dense>

#include <cstdint>
#include <limits>

#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_inverse_solver.h"
#include "testday/sparse_rr_evaluation.h"
#include "testday/sparse_rr_model.h"

namespace quennix {

struct TestDayRRHutchScoreDiag {
    int probes_used = 0;  // 0 for finite differences
    double mc_score_se_max = std::numeric_limits<double>::quiet_NaN();
};

// The mode the fit runs: exact -> finite differences; an explicit request as
// given; else finite differences under LDLT and on small systems (n <= 2000, or
// n <= 5000 with at most 24 parameters), Hutchinson otherwise.
TraceMode resolve_sparse_rr_score_mode(TraceMode requested, bool explicit_mode, const SparseTestDayRRData& d,
                                       MMESolverBackend backend);

// Probe schedule of a floor f: f <= 5 gives 5 probes in batches of 5 up to 20;
// otherwise the cap is min(4 f, 256) with batches of min(f, 8), and a floor at
// or above 256 is its own cap with batches of 8.
struct RRHutchSchedule {
    int floor = 5;
    int batch = 5;
    int cap = 20;
};
RRHutchSchedule rr_hutch_schedule(int hutch_floor);

// The seed of the probes: fixed by the data sizes, so every iteration of a fit
// draws the same probes.
std::uint64_t rr_hutch_seed(const SparseTestDayRRData& d);

// eval is the evaluation at theta with Py, and the solver holds C at theta on
// entry (and again on return). Mode TRACE_HUTCH runs the probes, any other the
// finite differences. False when a product, a solve or both points of a
// difference fail, or when a trace, the score or the AI is not finite.
bool compute_score_ai_test_day_rr_sparse_dispatch(TraceMode mode, const SparseTestDayRRData& d, const SpMat& Ainv,
                                                  const SparseInverseSolver& ainv_solver, const Eigen::VectorXd& theta,
                                                  const TestDayRRSparseEval& eval, CSolver& solver, int hutch_floor,
                                                  Eigen::VectorXd& score, Eigen::MatrixXd& AI,
                                                  TestDayRRHutchScoreDiag* diag);

}  // namespace quennix
