#pragma once
// The sampled-pair Haseman-Elston start of the Cholesky REML method: K scaled
// to a mean diagonal of 1, up to 1,000,000 pairs drawn from a generator seeded
// afresh at every call, pairs with |s K_ij| > 0.4 left out, and h2 kept in
// [0.02, 0.98].
#include <Eigen/Dense>

#include <cstdint>
#include <ostream>

#include "numerics/trait_scale.h"

namespace quennix {

struct RobustHE {
    double sigma_a2;      // on the scale of the rescaled K
    double sigma_e2;
    double h2;
    std::int64_t pairs;   // kept draws (a pair drawn twice counts twice)
};

// The pair draws start from this seed unless the caller's settings give another.
constexpr std::uint64_t ROBUST_HE_PAIR_SEED = 20251123ULL;

// Prints one "[Robust_HE_init] ..." line to `out` (variances converted by
// `units` when y is a standardised trait). The pairs come from a 64-bit
// Mersenne Twister seeded with `pair_seed` at every call. Throws
// std::runtime_error "Robust_HE_init: dimension mismatch" when K is not n x n
// or X has not n rows, "Robust_HE_init: LDLT(X'X) failed" when X'X cannot be
// factorised even with 1e-10 on its diagonal, and a std::runtime_error of the
// least-squares step when y or X holds a value that is not finite.
template <typename Scalar>
RobustHE Robust_HE_init(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const Eigen::MatrixXd& X,
                        const Eigen::VectorXd& y, std::ostream& out,
                        std::uint64_t pair_seed = ROBUST_HE_PAIR_SEED, const TraitScale& units = TraitScale{});

}  // namespace quennix
