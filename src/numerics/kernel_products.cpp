#include "numerics/kernel_products.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "numerics/single_threaded_blas.h"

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

// Y = K X on one BLAS thread, a matrix-vector product for a single column (which
// BLAS does faster than a one-column GEMM). K column-major, leading dimension ldk.
void blas_product(int rows, int inner, int cols, const float* K, int ldk, const float* X, float* Y, int ldy) {
    if (cols == 1)
        cblas_sgemv(CblasColMajor, CblasNoTrans, rows, inner, 1.0f, K, ldk, X, 1, 0.0f, Y, 1);
    else
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0f, K, ldk, X, inner, 0.0f, Y,
                    ldy);
}
void blas_product(int rows, int inner, int cols, const double* K, int ldk, const double* X, double* Y, int ldy) {
    if (cols == 1)
        cblas_dgemv(CblasColMajor, CblasNoTrans, rows, inner, 1.0, K, ldk, X, 1, 0.0, Y, 1);
    else
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, rows, cols, inner, 1.0, K, ldk, X, inner, 0.0, Y, ldy);
}

// Side of the tiles: rows of the result per tile of a matrix product, columns of
// K per block of a matrix-vector product. It depends on K's size alone, never on
// the thread count, so that every element is always summed by the same
// single-threaded BLAS calls on the same operands; tiles of a few hundred rows at
// least keep each call's reads of a column contiguous enough to stream.
Eigen::Index product_tile(Eigen::Index size) {
    return std::clamp<Eigen::Index>((size / 16 + 63) / 64 * 64, 256, 2048);
}

// Multiply-adds per thread of the team at least: a small product (a mat-vec on
// 2,000 animals) is not worth waking the whole team, and on a busy machine the
// team's barrier then cost up to twenty times the product. Only the team size
// depends on it, never the sums.
constexpr Eigen::Index MIN_THREAD_WORK = Eigen::Index{1} << 21;

// Y = K X (Y: K.rows() x X.cols(), X contiguous with X.rows() == K.cols()) on the
// OpenMP team the driver set, with OpenBLAS held at one thread meanwhile: the
// bytes do not depend on the thread count. A block of columns is cut into row
// tiles. A single column is summed over blocks of K's columns instead, each block
// a product over all rows whose reads run down whole columns, and the partial
// vectors are added in block order.
template <typename Matrix>
void tiled_product(const Eigen::Ref<const Matrix>& K, const Matrix& X, Matrix& Y, const char* who) {
    using Scalar = typename Matrix::Scalar;
    const Eigen::Index rows = K.rows();
    const int inner = blas_size(K.cols(), who), cols = blas_size(X.cols(), who);
    const int ldk = blas_size(std::max<Eigen::Index>(K.outerStride(), std::max<Eigen::Index>(rows, 1)), who);
    const int ldy = blas_size(std::max<Eigen::Index>(rows, 1), who);
    if (rows == 0 || inner == 0 || cols == 0) return;
    const bool by_column_blocks = cols == 1;
    const Eigen::Index tile = product_tile(by_column_blocks ? inner : rows);
    const Eigen::Index tiles = ((by_column_blocks ? inner : rows) + tile - 1) / tile;
    Matrix partial(by_column_blocks ? rows : 0, by_column_blocks ? tiles : 0);
    const auto run_tile = [&](Eigen::Index t) {
        const Eigen::Index first = t * tile;
        if (by_column_blocks) {
            const int width = static_cast<int>(std::min<Eigen::Index>(tile, inner - first));
            blas_product(static_cast<int>(rows), width, 1, K.data() + first * ldk, ldk, X.data() + first,
                         partial.col(t).data(), ldy);
        } else {
            const int tile_rows = static_cast<int>(std::min(tile, rows - first));
            blas_product(tile_rows, inner, cols, K.data() + first, ldk, X.data(), Y.data() + first, ldy);
        }
    };
    const auto add_partials = [&](Eigen::Index i) {
        Scalar sum = partial(i, 0);
        for (Eigen::Index t = 1; t < tiles; ++t) sum += partial(i, t);
        Y(i, 0) = sum;
    };
    // Inside a caller's parallel region the BLAS setting is the caller's to keep:
    // the same tiles run in turn on this thread.
    if (omp_in_parallel()) {
        for (Eigen::Index t = 0; t < tiles; ++t) run_tile(t);
        if (by_column_blocks)
            for (Eigen::Index i = 0; i < rows; ++i) add_partials(i);
        return;
    }
    const SingleThreadedBlas tiles_on_openmp;
    const Eigen::Index work_share = rows * static_cast<Eigen::Index>(inner) * cols / MIN_THREAD_WORK;
    const int team = static_cast<int>(std::clamp<Eigen::Index>(std::min<Eigen::Index>(openmp_team_threads(), tiles), 1,
                                                               std::max<Eigen::Index>(work_share, 1)));
#pragma omp parallel num_threads(team)
    {
#pragma omp for schedule(dynamic, 1)
        for (Eigen::Index t = 0; t < tiles; ++t) run_tile(t);
        if (by_column_blocks) {
#pragma omp for schedule(static)
            for (Eigen::Index i = 0; i < rows; ++i) add_partials(i);
        }
    }
}

}  // namespace

void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    require_inner(K.cols(), x.size(), "dense_kernel_matvec");
    const Eigen::MatrixXf xf = x.cast<float>();
    Eigen::MatrixXf yf = Eigen::MatrixXf::Zero(K.rows(), 1);
    tiled_product<Eigen::MatrixXf>(K, xf, yf, "dense_kernel_matvec");
    y = yf.col(0).cast<double>();
}

void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    require_inner(K.cols(), x.size(), "dense_kernel_matvec");
    // BLAS needs a contiguous operand distinct from the output.
    const Eigen::MatrixXd operand = x;
    Eigen::MatrixXd product = Eigen::MatrixXd::Zero(K.rows(), 1);
    tiled_product<Eigen::MatrixXd>(K, operand, product, "dense_kernel_matvec");
    y = product.col(0);
}

void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y) {
    require_inner(K.cols(), X.rows(), "dense_kernel_matmat");
    const Eigen::MatrixXf Xf = X.cast<float>();
    Eigen::MatrixXf Yf = Eigen::MatrixXf::Zero(K.rows(), X.cols());
    tiled_product<Eigen::MatrixXf>(K, Xf, Yf, "dense_kernel_matmat");
    Y = Yf.cast<double>();
}

void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y) {
    require_inner(K.cols(), X.rows(), "dense_kernel_matmat");
    const Eigen::MatrixXd operand = X;  // contiguous, and safe when X is Y
    if (Y.rows() != K.rows() || Y.cols() != X.cols()) Y.resize(K.rows(), X.cols());
    Y.setZero();
    tiled_product<Eigen::MatrixXd>(K, operand, Y, "dense_kernel_matmat");
}

Eigen::VectorXd dense_kernel_diag_double(const Eigen::Ref<const Eigen::MatrixXf>& K) {
    return K.diagonal().cast<double>();
}

}  // namespace quennix
