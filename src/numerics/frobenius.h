#pragma once
// How alike two relationship matrices are: the Pearson correlation over all
// entries, i.e. the Frobenius inner product of the two matrices centred by
// their own grand means over the product of their Frobenius norms.
#include <Eigen/Dense>

#include <cmath>
#include <limits>

namespace quennix {

// NaN for unequal shapes, empty matrices, a constant matrix (centred norm 0) or
// any NaN entry; otherwise a value in [-1, 1] up to rounding.
template <typename DerivedA, typename DerivedB>
double centered_frobenius_corr(const Eigen::MatrixBase<DerivedA>& A, const Eigen::MatrixBase<DerivedB>& B) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (A.rows() != B.rows() || A.cols() != B.cols()) return nan;
    const Eigen::Index rows = A.rows(), cols = A.cols();
    const double N = static_cast<double>(rows) * static_cast<double>(cols);
    if (N == 0.0) return nan;
    double sum_a = 0.0, sum_b = 0.0;
    // A constant matrix has no spread; its rounded mean may differ from its entries
    // and would leave a tiny spurious norm, so constancy is detected exactly.
    bool const_a = true, const_b = true;
    const double a0 = static_cast<double>(A(0, 0)), b0 = static_cast<double>(B(0, 0));
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) {
            const double va = static_cast<double>(A(i, j)), vb = static_cast<double>(B(i, j));
            sum_a += va;
            sum_b += vb;
            const_a = const_a && va == a0;
            const_b = const_b && vb == b0;
        }
    if (const_a || const_b) return nan;
    const double a = sum_a / N, b = sum_b / N;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) {
            const double da = static_cast<double>(A(i, j)) - a;
            const double db = static_cast<double>(B(i, j)) - b;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
    const double p = saa * sbb;
    if (p == 0.0 || std::isnan(p)) return nan;
    return sab / std::sqrt(p);
}

}  // namespace quennix
