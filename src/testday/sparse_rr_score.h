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
#include <memory>
#include <vector>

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

// Memory the finite-difference score may give to solvers of its own for the
// difference points (each a factor's values and a refilled C): 2 GiB.
constexpr std::int64_t RR_FD_POINT_BUDGET_BYTES = std::int64_t{2} << 30;
constexpr std::int64_t RR_FD_PARALLEL_MIN_UNKNOWNS = 20000;

// What the finite-difference score keeps from one call to the next within a
// fit: C's pattern (LDLT), and solvers for the difference points, each with a
// copy of the main solver's symbolic analysis so that every point is a numeric
// refactorisation alone. With them the points run at the same time on one
// thread each, and the main solver stays at theta; every point's logL is the
// number the main solver would give, whatever the thread count.
struct TestDayRRFDWorkspace {
    std::unique_ptr<TestDayRRCPattern> pattern;
    std::vector<std::unique_ptr<CSolver>> point_solvers;
    std::int64_t point_budget_bytes = RR_FD_POINT_BUDGET_BYTES;
    // Smaller systems run their points one after another on the main solver:
    // a factorisation that short does not repay waking the threads.
    std::int64_t parallel_from_unknowns = RR_FD_PARALLEL_MIN_UNKNOWNS;
};

// Solvers for `points` difference points on `threads` threads within `budget`
// bytes, each needing a factor of `factor_values` values and a C of
// `c_nonzeros` entries; 0 runs the points one after another on the main solver.
int rr_fd_point_solver_count(int points, int threads, std::int64_t budget, std::int64_t factor_values,
                             std::int64_t c_nonzeros);

// eval is the evaluation at theta with Py, and the solver holds C at theta on
// entry (and again on return). Mode TRACE_HUTCH runs the probes, any other the
// finite differences. False when a product, a solve or both points of a
// difference fail, or when a trace, the score or the AI is not finite. A fit
// passes one workspace to all its calls; without one the call makes its own.
bool compute_score_ai_test_day_rr_sparse_dispatch(TraceMode mode, const SparseTestDayRRData& d, const SpMat& Ainv,
                                                  const SparseInverseSolver& ainv_solver, const Eigen::VectorXd& theta,
                                                  const TestDayRRSparseEval& eval, CSolver& solver, int hutch_floor,
                                                  Eigen::VectorXd& score, Eigen::MatrixXd& AI,
                                                  TestDayRRHutchScoreDiag* diag,
                                                  TestDayRRFDWorkspace* workspace = nullptr);

}  // namespace quennix
