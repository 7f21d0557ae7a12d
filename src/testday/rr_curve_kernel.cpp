/*
 * Applies an animal-level covariance to record vectors in four steps: sum the records into
 * per-animal coefficients, multiply by the kinship, turn by the coefficient matrix, and expand
 * back to records. The steps pass their results through caller-owned matrices and must run in that
 * order, since each reads what the one before wrote. The same column layout, b coefficients per
 * record vector, holds from the first step to the last. A separate function gives the matching
 * per-row curve variances.
 */
#include "testday/rr_curve_kernel.h"

#include <cassert>
#include <cstdint>

#include "numerics/kernel_products.h"

namespace quennix {

namespace rr_animal {

namespace {

// Resizing just on a shape change lets repeated products reuse the caller's storage. The zeroing
// is needed either way, as both users accumulate with +=.
void zero_to_shape(Eigen::MatrixXd& A, Eigen::Index rows, Eigen::Index cols) {
    if (A.rows() != rows || A.cols() != cols) A.resize(rows, cols);
    A.setZero();
}

// The record's animal position, or -1 when it is outside 0 .. m - 1.
inline std::int64_t valid_animal(const DenseTestDayRRData& data, std::int64_t i) {
    const std::int64_t a = data.record_animal[static_cast<std::size_t>(i)];
    return (a >= 0 && a < data.n_animals) ? a : -1;
}

}  // namespace

void aggregate(const DenseTestDayRRData& data, const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& U) {
    const Eigen::Index n = data.n_records, b = data.n_coef, m = data.n_animals, k = X.cols();
    assert(X.rows() >= n && data.Phi.rows() == n && data.Phi.cols() == b);
    // With b = 3 and k = 2, U has 6 columns, and coefficient 2 of vector 1 sits in column 1 * 3 +
    // 2 = 5.
    zero_to_shape(U, m, b * k);
    for (Eigen::Index c = 0; c < k; ++c)
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::int64_t a = valid_animal(data, i);
            if (a < 0) continue;
            const double xi = X(i, c);
            for (Eigen::Index j = 0; j < b; ++j) U(a, c * b + j) += xi * data.Phi(i, j);
        }
}

template <typename KernelMatrix>
void kinship_product(const KernelMatrix* kernel, const Eigen::MatrixXd& U, Eigen::MatrixXd& KU) {
    // The identity case copies U, so KU is filled and later steps need no separate path.
    if (kernel == nullptr) {
        KU = U;
        return;
    }
    assert(kernel->rows() == U.rows() && kernel->cols() == U.rows());
    dense_kernel_matmat(*kernel, U, KU);
}

void times_coefficients(const Eigen::MatrixXd& KU, const Eigen::MatrixXd& M, Eigen::MatrixXd& G) {
    const Eigen::Index b = M.rows();
    assert(M.cols() == b && (b == 0 || KU.cols() % b == 0));
    if (G.rows() != KU.rows() || G.cols() != KU.cols()) G.resize(KU.rows(), KU.cols());
    const Eigen::Index k = b > 0 ? KU.cols() / b : 0;
    // Animals are rows here, so applying M to a coefficient vector u becomes u'M'; the transpose
    // matters when M is not symmetric. noalias writes straight into G, so G and KU must be
    // different matrices.
    for (Eigen::Index c = 0; c < k; ++c) G.middleCols(c * b, b).noalias() = KU.middleCols(c * b, b) * M.transpose();
}

void expand(const DenseTestDayRRData& data, const Eigen::MatrixXd& G, Eigen::MatrixXd& Y, bool add) {
    const Eigen::Index n = data.n_records, b = data.n_coef;
    const Eigen::Index k = b > 0 ? G.cols() / b : 0;
    // When adding, Y must already be n x k, because it is neither resized nor cleared.
    if (!add) zero_to_shape(Y, n, k);
    assert(Y.rows() == n && Y.cols() == k);
    for (Eigen::Index c = 0; c < k; ++c)
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::int64_t a = valid_animal(data, i);
            if (a < 0) continue;
            double s = 0.0;
            for (Eigen::Index j = 0; j < b; ++j) s += data.Phi(i, j) * G(a, c * b + j);
            Y(i, c) += s;
        }
}

// The template body lives in this source file, so other sources can link to the float and double
// kernels instantiated here; a further scalar type needs its own line.
template void kinship_product<Eigen::MatrixXf>(const Eigen::MatrixXf*, const Eigen::MatrixXd&, Eigen::MatrixXd&);
template void kinship_product<Eigen::MatrixXd>(const Eigen::MatrixXd*, const Eigen::MatrixXd&, Eigen::MatrixXd&);

}  // namespace rr_animal

template <typename KernelMatrix>
Eigen::VectorXd rr_apply_animal_curve_kernel(const KernelMatrix* kernel, const DenseTestDayRRData& data,
                                             const Eigen::MatrixXd& M, const Eigen::Ref<const Eigen::VectorXd>& x,
                                             Eigen::MatrixXd& U, Eigen::MatrixXd& KU, Eigen::MatrixXd& G) {
    assert(M.rows() == data.n_coef && M.cols() == data.n_coef);
    rr_animal::aggregate(data, x, U);
    rr_animal::kinship_product(kernel, U, KU);
    rr_animal::times_coefficients(KU, M, G);
    Eigen::MatrixXd y;
    rr_animal::expand(data, G, y, false);
    // One input vector gives k = 1, so the result is the single column of y.
    return y.col(0);
}

template Eigen::VectorXd rr_apply_animal_curve_kernel<Eigen::MatrixXf>(
    const Eigen::MatrixXf*, const DenseTestDayRRData&, const Eigen::MatrixXd&, const Eigen::Ref<const Eigen::VectorXd>&,
    Eigen::MatrixXd&, Eigen::MatrixXd&, Eigen::MatrixXd&);
template Eigen::VectorXd rr_apply_animal_curve_kernel<Eigen::MatrixXd>(
    const Eigen::MatrixXd*, const DenseTestDayRRData&, const Eigen::MatrixXd&, const Eigen::Ref<const Eigen::VectorXd>&,
    Eigen::MatrixXd&, Eigen::MatrixXd&, Eigen::MatrixXd&);

Eigen::VectorXd rr_curve_variance_diag(const Eigen::MatrixXd& Phi, const Eigen::MatrixXd& M) {
    // Row i of Phi M dotted with row i of Phi gives the diagonal entry directly, without forming
    // the n x n product Phi M Phi'.
    const Eigen::MatrixXd T = Phi * M;
    return T.cwiseProduct(Phi).rowwise().sum();
}

}  // namespace quennix
