#pragma once
// Stochastic Lanczos quadrature: m steps of the Lanczos process from z/||z||
// give a tridiagonal T whose eigenvalues (nodes) and squared first eigenvector
// components (weights) form a Gauss rule, z' f(A) z ~ z2 * sum w_i f(node_i).
// No reorthogonalisation and no stored basis: memory is three n-vectors.
#include <Eigen/Dense>

#include <cstdint>
#include <vector>

#include "numerics/linear_operator.h"
#include "numerics/probe_dist.h"
#include "numerics/random_draws.h"

namespace quennix {

struct SLQProbe {
    Eigen::VectorXd nodes;    // eigenvalues of T, increasing
    Eigen::VectorXd weights;  // squared first components of T's unit eigenvectors; sum to 1
    double z2 = 1.0;          // ||z||^2, or 1 when that is not positive
};

// One probe of at most `steps` (>= 1) Lanczos steps, one op call each; stops
// early when an off-diagonal is at most 1e-30 (absolute). Throws
// std::runtime_error "multi PCG-SLQ: Lanczos tridiagonal eigensolve failed"
// when T cannot be decomposed, which includes a T that is not finite.
SLQProbe lanczos_one_probe_operator(const VectorOperator& op, const Eigen::VectorXd& z, int steps);

// The rule's estimate of z' log(A) z: z2 sum_i w_i log(max(floor, node_i)),
// nodes below the floor (rounding near a singular A) taken as the floor.
double slq_probe_log_det(const SLQProbe& rule, double floor);

// The same run sized by the stated dimension n, for the dense single-trait
// probe set; its failure text is "SLQ: eig(T) failed".
SLQProbe lanczos_one_probe_dense_op(const VectorOperator& op, int n, const Eigen::VectorXd& z, int steps);

// Probe p (0 .. probes-1) is rademacher_vec(n, seed, p) run through
// lanczos_one_probe_dense_op; the rules come back in probe order.
std::vector<SLQProbe> slq_precompute_dense_op(int n, int probes, int steps, std::uint64_t seed,
                                              const VectorOperator& op);

// The same probe set with the probes run side by side: each Lanczos step makes
// one block product of all probes (one pass over a dense kernel instead of one
// per probe). Every probe follows the recurrence of lanczos_one_probe_dense_op,
// so the rules differ from the one-probe-at-a-time run only by the rounding of
// the block product. `op` maps an n x probes block to an n x probes block.
std::vector<SLQProbe> slq_precompute_dense_block_op(int n, int probes, int steps, std::uint64_t seed,
                                                    const BlockOperator& op);

// The probes given as the columns of Z, run side by side as above (one block
// product per Lanczos step); column p follows the recurrence of
// lanczos_one_probe_operator from z = Z.col(p) and fails with its text.
std::vector<SLQProbe> lanczos_probe_block_operator(const BlockOperator& op, const Eigen::MatrixXd& Z, int steps);

// The fixed probe set of the dense single-trait method: 8 probes of 30 steps, seed 20251123.
constexpr int DENSE_SLQ_PROBES = 8;
constexpr int DENSE_SLQ_STEPS = 30;
constexpr std::uint64_t DENSE_SLQ_SEED = 20251123ULL;

}  // namespace quennix
