#pragma once
// Start values of the multi-component REML fits: a Haseman-Elston regression
// of the products r_i r_j of ordinary-least-squares residuals on the kernel
// entries K_k(i, j) over record pairs, made safe for REML (floored, identity-like
// kernels left out, defaulted when the regression says nothing, kernels capped
// at 90 % of the total variance, residual at least 5 % of Vp). The start values
// and the pair count go to the run log.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

class Logger;
struct MultiREMLUnits;

constexpr double MULTI_REML_HE_GUARD_THRESHOLD = 0.95;
constexpr std::int64_t MULTI_REML_HE_PAIR_CAP = 1000000;
constexpr std::uint64_t MULTI_REML_HE_PAIR_SEED = 20251123ULL;

// K + 1 start values, residual last. Kernels (float or double, n x n at least)
// are read only; X has n rows. `guard` (may be null) holds corr(K_k, I) per
// kernel: a kernel with |corr| >= guard_threshold is left out of the regression
// and starts at the floor. Up to `pair_cap` pairs: every pair in order when
// there are no more, else pairs drawn with replacement by a 64-bit Mersenne
// Twister seeded afresh with `pair_seed` at every call, so runs repeat exactly.
// With `units`, y is the standardised trait of units.trait: the regression and
// the safety rules above work on each kernel over its scale (so a kernel given
// times c starts at 1/c of the variance and nothing else moves), and the log
// shows the trait's units.
template <typename KernelMatrix>
Eigen::VectorXd init_multi_reml_he(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X,
                                   const Eigen::VectorXd& y, double Vp, const std::vector<std::string>& names,
                                   Logger& log, const Eigen::VectorXd* guard,
                                   double guard_threshold = MULTI_REML_HE_GUARD_THRESHOLD,
                                   std::int64_t pair_cap = MULTI_REML_HE_PAIR_CAP,
                                   std::uint64_t pair_seed = MULTI_REML_HE_PAIR_SEED,
                                   const MultiREMLUnits* units = nullptr);

// The same for kernels held apart (by address).
Eigen::VectorXd init_multi_reml_he(const std::vector<const Eigen::MatrixXd*>& kernels, const Eigen::MatrixXd& X,
                                   const Eigen::VectorXd& y, double Vp, const std::vector<std::string>& names,
                                   Logger& log, const Eigen::VectorXd* guard,
                                   double guard_threshold = MULTI_REML_HE_GUARD_THRESHOLD,
                                   std::int64_t pair_cap = MULTI_REML_HE_PAIR_CAP,
                                   std::uint64_t pair_seed = MULTI_REML_HE_PAIR_SEED,
                                   const MultiREMLUnits* units = nullptr);

}  // namespace quennix
