#pragma once
// Eigen's LDLT reports success on a singular matrix (its only breakdown test is a
// NaN pivot), so the single-step builders look at the pivots themselves.
#include <Eigen/Dense>
#include <cmath>
#include <limits>

namespace detail {

// True when every pivot of D is finite and none is zero to working precision:
// |d| at most 16 machine epsilons times the largest |d|, where an exactly
// singular matrix usually leaves its rounding noise. The bound does not grow with
// the size, so a large ridged genomic block (pivots near the ridge) still passes;
// a nearly singular matrix is not caught. Negative pivots are accepted: the
// factorisation is meant for symmetric matrices that need not be definite.
template <class Ldlt>
bool ldlt_pivots_usable(const Ldlt& ldlt) {
    using Scalar = typename Ldlt::MatrixType::Scalar;
    if (ldlt.info() != Eigen::Success) return false;
    const auto d = ldlt.vectorD();
    Scalar largest = 0;
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        if (!std::isfinite(d[i])) return false;
        largest = std::max(largest, std::abs(d[i]));
    }
    const Scalar floor = 16 * largest * std::numeric_limits<Scalar>::epsilon();
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        if (!(std::abs(d[i]) > floor)) return false;
    }
    return true;
}

}  // namespace detail
