#pragma once
// LDLT helpers of the single-step builders. Eigen's LDLT can report success on a
// singular matrix, so the builders look at the pivots themselves; and its solve
// with many right-hand sides runs on one thread, so they split the columns.
#include <Eigen/Dense>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace quennix {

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

// X = M^-1 B from a usable factor, the columns of B solved in blocks across the
// OpenMP threads (each column's arithmetic is the same as in one solve). B must
// have at least one row and one column.
template <class Ldlt, class Matrix>
Matrix ldlt_solve_columns(const Ldlt& ldlt, const Matrix& B) {
    Matrix X(B.rows(), B.cols());
    const std::int64_t cols = B.cols();
    constexpr std::int64_t BLOCK = 256;
    const std::int64_t blocks = (cols + BLOCK - 1) / BLOCK;
#pragma omp parallel for schedule(dynamic, 1) if (blocks > 1)
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t first = b * BLOCK;
        const std::int64_t width = std::min(BLOCK, cols - first);
        X.middleCols(first, width) = ldlt.solve(B.middleCols(first, width));
    }
    return X;
}

}  // namespace detail

}  // namespace quennix
