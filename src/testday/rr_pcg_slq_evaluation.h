#pragma once
// Matrix-free REML evaluation of the random-regression test-day model at one
// theta: every V^-1 is a Jacobi-preconditioned conjugate-gradient solve on the
// animal-level operators, log|V| a stochastic Lanczos quadrature over random
// probes, and the trace terms of the score Hutchinson estimates over the same
// probes. The record-level V is never formed; K is the m x m kinship among the
// animals with records, in single or double precision.
//
//   logL = -(log|X'V^-1 X| + y'Py + log|V|) / 2   (no 2 pi term)
#include <Eigen/Dense>

#include <cstdint>
#include <limits>

#include "numerics/probe_dist.h"
#include "testday/test_day_data.h"

namespace quennix {

// The settings every evaluation of a test-day PCG-SLQ fit uses.
constexpr int RR_PCG_SLQ_LANCZOS_STEPS = 30;
constexpr int RR_PCG_SLQ_MAXIT = 500;
constexpr double RR_PCG_SLQ_TOL = 1e-5;
// No evaluation and no fit runs fewer probes.
constexpr int RR_PCG_SLQ_MIN_PROBES = 5;

struct TestDayRRPCGSLQEval {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::VectorXd Py;     // n
    Eigen::VectorXd score;  // n_theta, full mode only
    Eigen::MatrixXd AI;     // n_theta x n_theta, full mode only
    double mc_logL_se = 0.0;
    double mc_score_se_max = 0.0;  // full mode only
    int probes_used = 0;
    bool probe_cap_reached = false;  // full mode only
    // Hutchinson solves P z made, and how many of them stopped at the
    // iteration limit (their last iterate is used).
    int probe_solves = 0;
    int probe_solves_unconverged = 0;
    // Iterations summed over the columns of each kind of solve: the p + 1 GLS
    // columns, the n_theta derivative columns (full mode) and the probes.
    std::int64_t gls_pcg_iterations = 0;
    std::int64_t derivative_pcg_iterations = 0;
    std::int64_t probe_pcg_iterations = 0;
};

// Solutions of an earlier evaluation (at a theta nearby) that start this one's
// solves instead of zero; a start not of the solve's size is not used. With
// or without them the results agree within the solver tolerance.
struct TestDayRRPCGSLQStarts {
    const Eigen::MatrixXd* gls = nullptr;          // V^-1 [X, e], n x (p + 1)
    const Eigen::MatrixXd* derivatives = nullptr;  // V^-1 D, n x n_theta
};
// What an evaluation solved, for the next one to start from; written only
// when the evaluation is ok (derivatives in full mode only).
struct TestDayRRPCGSLQSolutions {
    Eigen::MatrixXd gls;
    Eigen::MatrixXd derivatives;
};

// How many probes an evaluation draws: at least m0 = max(5, probes,
// fixed_probes); in full mode the score precision is tested every h probes
// (h = min(16, m0 / 4) when m0 > 19, else 4) and at the budget M = max(m0,
// min(160, max(m0 + 24, 4 m0))); likelihood-only mode draws exactly m0.
struct TestDayRRProbePlan {
    int first = 5;   // m0
    int every = 4;   // h
    int budget = 5;  // M
    bool is_test_point(int j) const { return j >= first && (j % every == 0 || j == budget); }
    // The smallest test point after `done` probes (the budget when none is before it).
    int next_test_point(int done) const;
};
TestDayRRProbePlan test_day_rr_probe_plan(int probes, int fixed_probes, bool need_score);

// One evaluation at theta (layout of rr_theta.h). Probe t is the same vector
// in every call with the same seed, distribution and n (Rademacher signs from
// seed + t 1315423911, or polar-method normals from seed + t times the 64-bit
// golden ratio), so the evaluations of one fit share their probes.
//
// Not ok (logL -inf, nothing else filled) when theta does not unpack,
// X'V^-1 X cannot be factorised, a solve for V^-1 X, V^-1 y or P D ends with a
// relative residual above max(1e-4, 10 pcg_tol), anything fails inside the
// probe loop, or logL, the score or the AI matrix is not finite. A kinship
// matrix of other than m x m throws std::invalid_argument. `starts` and
// `solutions` carry the solves from one evaluation of a fit to the next.
template <typename KernelMatrix>
TestDayRRPCGSLQEval eval_test_day_rr_pcg_slq(const DenseTestDayRRData& data, const KernelMatrix& K,
                                             const Eigen::VectorXd& theta, int probes, int lanczos_steps,
                                             int pcg_maxit, double pcg_tol, std::uint64_t seed, SLQProbeDist dist,
                                             bool need_score, int fixed_probes,
                                             const TestDayRRPCGSLQStarts& starts = {},
                                             TestDayRRPCGSLQSolutions* solutions = nullptr);

}  // namespace quennix
