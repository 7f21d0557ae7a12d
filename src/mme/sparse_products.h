#pragma once
// Small kernels on sparse matrices that every solver and model of the sparse
// mixed-model equations shares: products in double or float32, the safe Jacobi
// diagonal and the animals' 2 x 2 blocks, and products of single rows of a
// row-major design.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace quennix {

using SpMat = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using SpMatF = Eigen::SparseMatrix<float, Eigen::ColMajor, int>;
using SpMatRow = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

// y = M x, M being *Af when Af is given (A is then not read and may be empty) and
// A otherwise. The float path rounds x to float and multiplies in float (in
// per-thread scratch vectors reused between calls); y is always double and
// resized to M's rows. Every stored entry counts.
void sparse_matvec_mixed_precision(const SpMat& A, const SpMatF* Af, const Eigen::VectorXd& x, Eigen::VectorXd& y);

// The same product for a symmetric matrix stored with both triangles, computed
// column by column as y(j) = column j . x and split over the OpenMP threads. Each
// entry of y is summed by one thread in storage order, so the result does not
// depend on the thread count.
void symmetric_sparse_matvec(const SpMat& A, const SpMatF* Af, const Eigen::VectorXd& x, Eigen::VectorXd& y);

// Y = A X for the same symmetric A, every column as symmetric_sparse_matvec
// computes it alone but for rounding, in one pass over A for the whole block
// (a product's cost is reading A: one pass serves every column). Rows
// are split over the OpenMP threads, each entry summed by one thread in
// storage order, so the result does not depend on the thread count.
void symmetric_sparse_block_product(const SpMat& A, const SpMatF* Af, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y);

// The kernel of that product on row-major blocks, handed over tile by tile:
// G(j, c) = sum over the stored entries (i, j) of column j of M, in storage
// order, of M(i, j) U(i, c), with U (M.rows() x width) row-major; rows
// j0 .. j1 - 1 of G (tiles of `tile` rows, the last one shorter) go to
// finish(j0, j1, G_tile), G_tile row-major, on the thread that computed them,
// while they are in cache. finish runs on the product's threads: it must
// write only what belongs to its rows and open no parallel region.
// Compressed M only.
template <typename Scalar>
using ProductTileFinish = std::function<void(std::int64_t, std::int64_t, const Scalar*)>;
void sparse_columns_times_rows_by_tiles(const SpMatF& M, const float* U, Eigen::Index width, std::int64_t tile,
                                        const ProductTileFinish<float>& finish);
void sparse_columns_times_rows_by_tiles(const SpMat& M, const double* U, Eigen::Index width, std::int64_t tile,
                                        const ProductTileFinish<double>& finish);

// The work vectors of a product of M with two effects of every column of a block.
template <typename Scalar>
struct PairedEffectRows {
    std::vector<Scalar> U, G;
};

// Animals t0 .. t1 - 1 of that row-major copy U (N x 2k: each animal's first
// effect in the k columns, then its second) of in (dim x k, column-major),
// whose rows first + a and first + N + a hold animal a's two effects; column
// by column, so each is read as one run.
template <typename Scalar>
inline void copy_paired_rows(const double* in, std::int64_t first, std::int64_t N, std::int64_t dim, std::int64_t k,
                             std::int64_t t0, std::int64_t t1, Scalar* U) {
    const std::int64_t width = 2 * k;
    for (std::int64_t c = 0; c < k; ++c) {
        const double* u1 = in + c * dim + first;
        const double* u2 = u1 + N;
        for (std::int64_t a = t0; a < t1; ++a) {
            U[a * width + c] = static_cast<Scalar>(u1[a]);
            U[a * width + k + c] = static_cast<Scalar>(u2[a]);
        }
    }
}

// For in (dim x k, column-major) whose rows first .. first + N - 1 and
// first + N .. first + 2N - 1 hold two effects of N animals: rows.U (N x 2k,
// row-major: each animal's first effect in the k columns, then its second) and
// rows.G = M rows.U (M symmetric, compressed, N x N), one pass over M for the
// whole block. The copy is split over the threads from 20,000 animals.
void paired_effects_product(const SpMatF& M, const double* in, std::int64_t first, std::int64_t N, std::int64_t dim,
                            std::int64_t k, PairedEffectRows<float>& rows);
void paired_effects_product(const SpMat& M, const double* in, std::int64_t first, std::int64_t N, std::int64_t dim,
                            std::int64_t k, PairedEffectRows<double>& rows);

// A copy of A with every value rounded to float, compressed.
SpMatF to_float32(const SpMat& A);

// The diagonal as a Jacobi preconditioner: entries not above the floor
// max(1e-8 * mean of the positive entries, 1e-12) (1e-8 when none is positive)
// are raised to it; NaN entries are left as they are.
Eigen::VectorXd make_safe_preconditioner_diag(Eigen::VectorXd d);

// Each animal's 2 x 2 block of a preconditioner for two effects per animal
// (rows p + a and p + N + a of the coefficient matrix), inverted once: from
// the diagonal, its safe form and the blocks' off-diagonal entries (cross, N).
// An animal whose entry the safe diagonal had to lift, or whose block is not
// positive definite, keeps the safe diagonal's scalar entries.
class AnimalPairBlockInverse {
public:
    void build(const Eigen::VectorXd& diag, const Eigen::VectorXd& safe, std::int64_t p, std::int64_t N,
               const Eigen::VectorXd& cross);
    // (z1, z2) = animal a's inverse block times (r1, r2).
    void apply(std::int64_t a, double r1, double r2, double& z1, double& z2) const {
        const double* b = &inverse_[static_cast<std::size_t>(3 * a)];
        if (std::isnan(b[0])) {
            z1 = r1 / scalar_[static_cast<std::size_t>(2 * a)];
            z2 = r2 / scalar_[static_cast<std::size_t>(2 * a + 1)];
        } else {
            z1 = b[0] * r1 + b[1] * r2;
            z2 = b[1] * r1 + b[2] * r2;
        }
    }

private:
    std::vector<double> inverse_;  // three entries an animal; NaN where the scalar entries serve
    std::vector<double> scalar_;   // the safe diagonal's two entries an animal
};

// Stored diagonal, 0 where none is stored.
Eigen::VectorXd sparse_diag_vector(const SpMat& A);

// Row r of M against x: sum of M(r, a) x(a) over the row's stored entries.
double sparse_row_dense_dot(const SpMatRow& M, int r, const Eigen::VectorXd& x);
// m_r' B m_r for the sparse row m_r = M(r, .).
double sparse_row_dense_quad(const SpMatRow& M, int r, const Eigen::MatrixXd& B);

}  // namespace quennix
