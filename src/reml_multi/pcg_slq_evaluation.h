#pragma once
// Matrix-free REML evaluation of V = sum_k sigma_k K_k + sigma_K I: every V^-1
// is a Jacobi-preconditioned conjugate-gradient solve over blocks of
// right-hand sides, log|V| a stochastic Lanczos quadrature over random probes,
// and the trace terms of the score Hutchinson estimates over the same probes.
// V is never formed; memory beyond the kernels is a few n x m blocks.
//
//   logL = -(log|X'V^-1 X| + y'Py + log|V|) / 2   (no 2 pi term)
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <vector>

#include "numerics/probe_dist.h"

namespace quennix {

// The settings every evaluation of one PCG-SLQ fit uses.
constexpr int MULTI_PCG_SLQ_LANCZOS_STEPS = 30;
constexpr int MULTI_PCG_SLQ_MAXIT = 500;
constexpr double MULTI_PCG_SLQ_TOL = 1e-5;

struct MultiPCGSLQEval {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::VectorXd Py;      // P y at sigma
    Eigen::VectorXd score;   // K + 1, with derivatives only
    Eigen::MatrixXd ai;      // (K + 1)^2, with derivatives only
    double mc_logL_se = 0.0;
    double mc_score_se_max = 0.0;  // with derivatives only
    int probes_used = 0;
    bool probe_cap_reached = false;  // with derivatives only
    // Hutchinson solves V^-1 z made, and how many of them stopped at the
    // iteration limit without meeting the tolerance (their last iterate is used).
    int probe_solves = 0;
    int probe_solves_unconverged = 0;
};

// The per-probe log-determinant estimates of the last point evaluated. A fit
// evaluates a point without derivatives when it tries it as a step and again
// with derivatives when it starts the next iteration there; with a memo the
// second evaluation reuses the probes' Lanczos quadratures instead of running
// them again (same sigma, same probes: the same numbers up to rounding). One memo serves one
// fit: every call that shares it must use the same kernels, data, seed,
// probe distribution and Lanczos steps.
struct SLQLogDetMemo {
    Eigen::VectorXd sigma;
    std::vector<double> log_dets;  // probe j's estimate, in probe order
};

// One evaluation at sigma (K + 1 entries, residual last) on K kernels of n x n
// (single or double precision) with the n x p design X and response y.
//
// Not ok (logL -inf, nothing else filled) when n < 1, p < 1, X'V^-1 X cannot be factorised, a solve for V^-1 X, V^-1 y or the
// derivative block ends with a relative residual above max(1e-4, 10 pcg_tol),
// or anything fails inside the probe loop. X with other than n rows, a kernel
// that is not n x n or sigma not K + 1 long throws std::invalid_argument.
//
// Probes: with derivatives the plan of multi_pcg_slq_probe_plan(min_probes)
// adds probes until half the largest Monte-Carlo standard error of a score
// entry falls to max(0.15 ||score|| / sqrt(K + 1), 0.001), or the cap (then
// probe_cap_reached); probe_hint is ignored. Without derivatives exactly
// max(5, min_probes, probe_hint) probes. Probe j is multi_pcg_slq_probe(n,
// probe_seed, j, probe_dist) in every call, so calls agree on shared probes.
template <typename KernelMatrix>
MultiPCGSLQEval eval_multi_reml_pcg_slq(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X,
                                        const Eigen::VectorXd& y, const Eigen::VectorXd& sigma, int min_probes,
                                        int lanczos_steps, int pcg_maxit, double pcg_tol, std::uint64_t probe_seed,
                                        SLQProbeDist probe_dist, bool need_derivatives, int probe_hint,
                                        SLQLogDetMemo* memo = nullptr);

}  // namespace quennix
