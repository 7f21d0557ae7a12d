#include "numerics/kernel_products.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quennix {

namespace {

void require_inner(Eigen::Index k_cols, Eigen::Index x_rows, const char* who) {
    if (k_cols != x_rows) throw std::invalid_argument(std::string(who) + ": inner dimensions differ");
}

// CBLAS takes int sizes; a kernel that does not fit is refused, never truncated.
int blas_size(Eigen::Index size, const char* who) {
    if (size > INT_MAX) throw std::invalid_argument(std::string(who) + ": dimension exceeds the BLAS integer range");
    return static_cast<int>(size);
}

// y = K x through BLAS; K column-major with unit inner stride (what Ref guarantees).
void gemv(const Eigen::Ref<const Eigen::MatrixXf>& K, const float* x, float* y, const char* who) {
    const int rows = blas_size(K.rows(), who), cols = blas_size(K.cols(), who);
    const int ld = blas_size(std::max<Eigen::Index>(K.outerStride(), std::max<Eigen::Index>(K.rows(), 1)), who);
    cblas_sgemv(CblasColMajor, CblasNoTrans, rows, cols, 1.0f, K.data(), ld, x, 1, 0.0f, y, 1);
}
void gemv(const Eigen::Ref<const Eigen::MatrixXd>& K, const double* x, double* y, const char* who) {
    const int rows = blas_size(K.rows(), who), cols = blas_size(K.cols(), who);
    const int ld = blas_size(std::max<Eigen::Index>(K.outerStride(), std::max<Eigen::Index>(K.rows(), 1)), who);
    cblas_dgemv(CblasColMajor, CblasNoTrans, rows, cols, 1.0, K.data(), ld, x, 1, 0.0, y, 1);
}

// Y = K X through BLAS: one pass over K for all columns (a matrix-vector
// product for a single column, which BLAS does faster than a one-column GEMM).
template <typename Scalar, typename Matrix>
void gemm(const Eigen::Ref<const Matrix>& K, const Matrix& X, Matrix& Y, const char* who) {
    if (X.cols() == 1) {
        gemv(K, X.data(), Y.data(), who);
        return;
    }
    const int rows = blas_size(K.rows(), who), inner = blas_size(K.cols(), who), cols = blas_size(X.cols(), who);
    const int ldk = blas_size(std::max<Eigen::Index>(K.outerStride(), std::max<Eigen::Index>(K.rows(), 1)), who);
    const int ldx = std::max(inner, 1), ldy = std::max(rows, 1);
    if constexpr (std::is_same_v<Scalar, float>) {
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0f, K.data(), ldk, X.data(), ldx,
                    0.0f, Y.data(), ldy);
    } else {
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0, K.data(), ldk, X.data(), ldx,
                    0.0, Y.data(), ldy);
    }
}

}  // namespace

void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    require_inner(K.cols(), x.size(), "dense_kernel_matvec");
    const Eigen::VectorXf xf = x.cast<float>();
    Eigen::VectorXf yf = Eigen::VectorXf::Zero(K.rows());
    if (K.rows() > 0 && K.cols() > 0) gemv(K, xf.data(), yf.data(), "dense_kernel_matvec");
    y = yf.cast<double>();
}

void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    require_inner(K.cols(), x.size(), "dense_kernel_matvec");
    // BLAS needs a contiguous operand distinct from the output.
    const Eigen::VectorXd operand = x;
    if (y.size() != K.rows()) y.resize(K.rows());
    y.setZero();
    if (K.rows() > 0 && K.cols() > 0) gemv(K, operand.data(), y.data(), "dense_kernel_matvec");
}

void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y) {
    require_inner(K.cols(), X.rows(), "dense_kernel_matmat");
    const Eigen::MatrixXf Xf = X.cast<float>();
    Eigen::MatrixXf Yf = Eigen::MatrixXf::Zero(K.rows(), X.cols());
    if (K.rows() > 0 && K.cols() > 0 && X.cols() > 0) gemm<float, Eigen::MatrixXf>(K, Xf, Yf, "dense_kernel_matmat");
    Y = Yf.cast<double>();
}

void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y) {
    require_inner(K.cols(), X.rows(), "dense_kernel_matmat");
    const Eigen::MatrixXd operand = X;  // contiguous, and safe when X is Y
    if (Y.rows() != K.rows() || Y.cols() != X.cols()) Y.resize(K.rows(), X.cols());
    Y.setZero();
    if (K.rows() > 0 && K.cols() > 0 && X.cols() > 0) gemm<double, Eigen::MatrixXd>(K, operand, Y, "dense_kernel_matmat");
}

Eigen::VectorXd dense_kernel_diag_double(const Eigen::Ref<const Eigen::MatrixXf>& K) {
    return K.diagonal().cast<double>();
}

}  // namespace quennix
