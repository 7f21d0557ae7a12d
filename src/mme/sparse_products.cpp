#include "mme/sparse_products.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/huge_pages.h"
#include "numerics/fma_clones.h"

namespace quennix {

namespace {

// Scratch of the float product, one pair per thread, resized only when the
// length changes.
thread_local Eigen::VectorXf xf;
thread_local Eigen::VectorXf yf;

template <typename Scalar, typename Vec>
QUENNIX_FMA_CLONES void scatter_product(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const Vec& x, Vec& y) {
    for (Eigen::Index j = 0; j < M.outerSize(); ++j) {
        const Scalar s = x(j);
        for (typename Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>::InnerIterator it(M, j); it; ++it)
            y(it.row()) = s * it.value() + y(it.row());
    }
}

// Below this many columns a product is too short to repay waking the threads.
constexpr std::int64_t PARALLEL_MIN_COLUMNS = 20000;
// Entries ahead of the one being added whose row of U is prefetched.
constexpr int GATHER_PREFETCH_DISTANCE = 32;

template <typename Scalar, typename Vec>
QUENNIX_FMA_CLONES void gather_product(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const Vec& x, Vec& y) {
    const std::int64_t n = M.outerSize();
    // Compressed storage is walked through its arrays; an uncompressed matrix
    // through the iterator, which honours the per-column counts.
    if (M.isCompressed()) {
        const int* outer = M.outerIndexPtr();
        const int* inner = M.innerIndexPtr();
        const Scalar* values = M.valuePtr();
#pragma omp parallel for schedule(static) if (n >= PARALLEL_MIN_COLUMNS)
        for (std::int64_t j = 0; j < n; ++j) {
            Scalar acc = 0;
            for (int k = outer[j]; k < outer[j + 1]; ++k) acc = values[k] * x(inner[k]) + acc;
            y(j) = acc;
        }
    } else {
#pragma omp parallel for schedule(static) if (n >= PARALLEL_MIN_COLUMNS)
        for (std::int64_t j = 0; j < n; ++j) {
            Scalar acc = 0;
            for (typename Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>::InnerIterator it(M, j); it; ++it)
                acc = it.value() * x(it.row()) + acc;
            y(j) = acc;
        }
    }
}

// Rows j0 .. j1 - 1 of G = M' U (M compressed), into G (row j at
// G + (j - j0) * width).
template <typename Scalar>
QUENNIX_FMA_CLONES void product_rows(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const Scalar* U,
                                     std::int64_t width, std::int64_t j0, std::int64_t j1, Scalar* G) {
    const int* outer = M.outerIndexPtr();
    const int* inner = M.innerIndexPtr();
    const Scalar* values = M.valuePtr();
    const int entries = outer[M.outerSize()];
    for (std::int64_t j = j0; j < j1; ++j) {
        Scalar* g = G + (j - j0) * width;
        for (std::int64_t c = 0; c < width; ++c) g[c] = 0;
        const int end = outer[j + 1];
        for (int k = outer[j]; k < end; ++k) {
            // The rows read at random: asked for some entries ahead, so that
            // their loads overlap instead of waiting one by one.
            if (k + GATHER_PREFETCH_DISTANCE < entries)
                __builtin_prefetch(U + static_cast<std::int64_t>(inner[k + GATHER_PREFETCH_DISTANCE]) * width);
            const Scalar v = values[k];
            const Scalar* u = U + static_cast<std::int64_t>(inner[k]) * width;
            for (std::int64_t c = 0; c < width; ++c) g[c] = v * u[c] + g[c];
        }
    }
}

template <typename Scalar>
void columns_times_rows(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const Scalar* U,
                        std::int64_t width, Scalar* G) {
    constexpr std::int64_t ROWS = 1024;
    const std::int64_t n = M.outerSize();
#pragma omp parallel for schedule(dynamic, 1) if (n >= PARALLEL_MIN_COLUMNS)
    for (std::int64_t j0 = 0; j0 < n; j0 += ROWS)
        product_rows(M, U, width, j0, std::min(n, j0 + ROWS), G + j0 * width);
}

template <typename Scalar>
void columns_times_rows_by_tiles(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const Scalar* U,
                                 std::int64_t width, std::int64_t tile, const ProductTileFinish<Scalar>& finish) {
    const std::int64_t n = M.outerSize();
    tile = std::max<std::int64_t>(tile, 1);
#pragma omp parallel for schedule(dynamic, 4) if (n >= PARALLEL_MIN_COLUMNS)
    for (std::int64_t j0 = 0; j0 < n; j0 += tile) {
        thread_local std::vector<Scalar> G;
        G.resize(static_cast<std::size_t>(tile * width));
        const std::int64_t j1 = std::min(n, j0 + tile);
        product_rows(M, U, width, j0, j1, G.data());
        finish(j0, j1, G.data());
    }
}

// out = M X through row-major copies of X and of the result in Scalar (each
// thread's, kept from product to product), the copies split over the threads
// like the product.
template <typename Scalar>
void block_product_via_rows(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const Eigen::MatrixXd& X,
                            Eigen::MatrixXd& out) {
    thread_local std::vector<Scalar> U, G;
    const std::int64_t rows = X.rows(), k = X.cols(), n = M.cols();
    U.resize(static_cast<std::size_t>(rows * k));
    G.resize(static_cast<std::size_t>(n * k));
    Scalar* u = U.data();
#pragma omp parallel for schedule(static) if (rows >= PARALLEL_MIN_COLUMNS)
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t c = 0; c < k; ++c) u[i * k + c] = static_cast<Scalar>(X(i, c));
    columns_times_rows(M, u, k, G.data());
    out.resize(n, k);
    const Scalar* g = G.data();
#pragma omp parallel for schedule(static) if (n >= PARALLEL_MIN_COLUMNS)
    for (std::int64_t j = 0; j < n; ++j)
        for (std::int64_t c = 0; c < k; ++c) out(j, c) = static_cast<double>(g[j * k + c]);
}

// Animals per tile of the copy into the row-major block: within a tile each
// column is read as one run, and the tile's rows stay in cache.
constexpr std::int64_t PAIRED_TILE = 256;

template <typename Scalar>
void paired_product(const Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>& M, const double* in, std::int64_t first,
                    std::int64_t N, std::int64_t dim, std::int64_t k, PairedEffectRows<Scalar>& rows) {
    const std::int64_t width = 2 * k;
    // Read at random by the product: on huge pages where granted (fewer TLB misses).
    resize_work_vector(rows.U, static_cast<std::size_t>(N * width));
    resize_work_vector(rows.G, static_cast<std::size_t>(N * width));
    Scalar* U = rows.U.data();
#pragma omp parallel for schedule(static) if (N >= PARALLEL_MIN_COLUMNS)
    for (std::int64_t t0 = 0; t0 < N; t0 += PAIRED_TILE)
        copy_paired_rows(in, first, N, dim, k, t0, std::min(N, t0 + PAIRED_TILE), U);
    columns_times_rows(M, U, width, rows.G.data());
}

}  // namespace

void sparse_columns_times_rows_by_tiles(const SpMatF& M, const float* U, Eigen::Index width, std::int64_t tile,
                                        const ProductTileFinish<float>& finish) {
    columns_times_rows_by_tiles(M, U, static_cast<std::int64_t>(width), tile, finish);
}

void sparse_columns_times_rows_by_tiles(const SpMat& M, const double* U, Eigen::Index width, std::int64_t tile,
                                        const ProductTileFinish<double>& finish) {
    columns_times_rows_by_tiles(M, U, static_cast<std::int64_t>(width), tile, finish);
}

void paired_effects_product(const SpMatF& M, const double* in, std::int64_t first, std::int64_t N, std::int64_t dim,
                            std::int64_t k, PairedEffectRows<float>& rows) {
    paired_product(M, in, first, N, dim, k, rows);
}

void paired_effects_product(const SpMat& M, const double* in, std::int64_t first, std::int64_t N, std::int64_t dim,
                            std::int64_t k, PairedEffectRows<double>& rows) {
    paired_product(M, in, first, N, dim, k, rows);
}

void symmetric_sparse_block_product(const SpMat& A, const SpMatF* Af, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) {
    if (Af != nullptr && Af->isCompressed()) {
        block_product_via_rows(*Af, X, Y);
        return;
    }
    if (Af == nullptr && A.isCompressed()) {
        block_product_via_rows(A, X, Y);
        return;
    }
    // An uncompressed matrix: column by column.
    Y.resize(Af != nullptr ? Af->cols() : A.cols(), X.cols());
    Eigen::VectorXd x, y;
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        x = X.col(c);
        symmetric_sparse_matvec(A, Af, x, y);
        Y.col(c) = y;
    }
}

void sparse_matvec_mixed_precision(const SpMat& A, const SpMatF* Af, const Eigen::VectorXd& x, Eigen::VectorXd& y) {
    if (Af != nullptr) {
        if (xf.size() != x.size()) xf.resize(x.size());
        xf = x.cast<float>();
        if (yf.size() != Af->rows()) yf.resize(Af->rows());
        yf.setZero();
        scatter_product(*Af, xf, yf);
        y = yf.cast<double>();
        return;
    }
    y.setZero(A.rows());
    scatter_product(A, x, y);
}

void symmetric_sparse_matvec(const SpMat& A, const SpMatF* Af, const Eigen::VectorXd& x, Eigen::VectorXd& y) {
    if (Af != nullptr) {
        // The calling thread's scratch, shared by the threads of the product
        // (they write disjoint entries); reused between calls, as the block
        // solves call this on every thread for every column.
        Eigen::VectorXf& in = xf;
        Eigen::VectorXf& out = yf;
        in = x.cast<float>();
        out.resize(Af->cols());
        gather_product(*Af, in, out);
        y = out.cast<double>();
        return;
    }
    y.resize(A.cols());
    gather_product(A, x, y);
}

SpMatF to_float32(const SpMat& A) {
    SpMatF f = A.cast<float>();
    f.makeCompressed();
    return f;
}

void AnimalPairBlockInverse::build(const Eigen::VectorXd& diag, const Eigen::VectorXd& safe, std::int64_t p,
                                   std::int64_t N, const Eigen::VectorXd& cross) {
    inverse_.assign(static_cast<std::size_t>(3 * N), std::numeric_limits<double>::quiet_NaN());
    scalar_.resize(static_cast<std::size_t>(2 * N));
    for (std::int64_t a = 0; a < N; ++a) {
        scalar_[static_cast<std::size_t>(2 * a)] = safe(p + a);
        scalar_[static_cast<std::size_t>(2 * a + 1)] = safe(p + N + a);
        const double d1 = diag(p + a), d2 = diag(p + N + a);
        const double c12 = cross(a);
        const double det = d1 * d2 - c12 * c12;
        if (!(d1 == safe(p + a)) || !(d2 == safe(p + N + a)) || !(det > 1e-12 * d1 * d2) || !std::isfinite(det))
            continue;
        double* b = &inverse_[static_cast<std::size_t>(3 * a)];
        b[0] = d2 / det;
        b[1] = -c12 / det;
        b[2] = d1 / det;
    }
}

Eigen::VectorXd make_safe_preconditioner_diag(Eigen::VectorXd d) {
    std::int64_t count = 0;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < d.size(); ++i)
        if (d(i) > 0.0) {
            ++count;
            sum += d(i);
        }
    double floor = 1e-8;
    if (count > 0) {
        const double mean = sum / static_cast<double>(count);
        if (mean > 0.0) floor = std::max(1e-8 * mean, 1e-12);
    }
    for (Eigen::Index i = 0; i < d.size(); ++i)
        if (d(i) <= floor) d(i) = floor;  // NaN compares false and stays
    return d;
}

Eigen::VectorXd sparse_diag_vector(const SpMat& A) {
    Eigen::VectorXd d = Eigen::VectorXd::Zero(A.rows());
    for (Eigen::Index j = 0; j < A.outerSize(); ++j)
        for (SpMat::InnerIterator it(A, j); it; ++it)
            if (it.row() == j) d(j) = it.value();
    return d;
}

QUENNIX_FMA_CLONES double sparse_row_dense_dot(const SpMatRow& M, int r, const Eigen::VectorXd& x) {
    double acc = 0.0;
    for (SpMatRow::InnerIterator it(M, r); it; ++it) acc = it.value() * x(it.col()) + acc;
    return acc;
}

QUENNIX_FMA_CLONES double sparse_row_dense_quad(const SpMatRow& M, int r, const Eigen::MatrixXd& B) {
    double acc = 0.0;
    for (SpMatRow::InnerIterator a(M, r); a; ++a)
        for (SpMatRow::InnerIterator b(M, r); b; ++b) acc = b.value() * (a.value() * B(a.col(), b.col())) + acc;
    return acc;
}

}  // namespace quennix
