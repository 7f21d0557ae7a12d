/*
 * Factors a dense symmetric matrix once and then serves solves or a single inverse from that
 * factor. The constructor tries Cholesky and, if that breaks down, restores the matrix from its
 * upper triangle and runs Bunch-Kaufman. Two flags carry the outcome: cholesky_ selects the LAPACK
 * routines that match the stored factor, and usable_ guards each later use. Taking the inverse
 * consumes the storage, so solves have to come before it.
 */
#include "numerics/symmetric_lapack.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "numerics/column_panels.h"
#include "numerics/dense_cholesky.h"
#include "numerics/jitter.h"
#include "numerics/parallel_threshold.h"

extern "C" {
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void spotrs_(const char* uplo, const int* n, const int* nrhs, const float* a, const int* lda, float* b, const int* ldb,
             int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info);
void spotri_(const char* uplo, const int* n, float* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void ssytrf_(const char* uplo, const int* n, float* a, const int* lda, int* ipiv, float* work, const int* lwork,
             int* info);
void dsytrf_(const char* uplo, const int* n, double* a, const int* lda, int* ipiv, double* work, const int* lwork,
             int* info);
void ssytrs2_(const char* uplo, const int* n, const int* nrhs, float* a, const int* lda, const int* ipiv, float* b,
              const int* ldb, float* work, int* info);
void dsytrs2_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, const int* ipiv, double* b,
              const int* ldb, double* work, int* info);
void ssytri2_(const char* uplo, const int* n, float* a, const int* lda, const int* ipiv, float* work, const int* lwork,
              int* info);
void dsytri2_(const char* uplo, const int* n, double* a, const int* lda, const int* ipiv, double* work,
              const int* lwork, int* info);
}

namespace quennix {

namespace {

const char LOWER = 'L';

// One name per LAPACK routine for both precisions.
struct Lapack {
    // The pointer type picks the precision, so the templates below can use one name. n also serves
    // as the leading dimension of a and b, which must therefore be whole matrices with n rows.
    static void potrf(int n, float* a, int* info) { spotrf_(&LOWER, &n, a, &n, info); }
    static void potrf(int n, double* a, int* info) { dpotrf_(&LOWER, &n, a, &n, info); }
    static void potrs(int n, int k, const float* a, float* b, int* info) { spotrs_(&LOWER, &n, &k, a, &n, b, &n, info); }
    static void potrs(int n, int k, const double* a, double* b, int* info) {
        dpotrs_(&LOWER, &n, &k, a, &n, b, &n, info);
    }
    static void potri(int n, float* a, int* info) { spotri_(&LOWER, &n, a, &n, info); }
    static void potri(int n, double* a, int* info) { dpotri_(&LOWER, &n, a, &n, info); }
    static void sytrf(int n, float* a, int* ipiv, float* work, int lwork, int* info) {
        ssytrf_(&LOWER, &n, a, &n, ipiv, work, &lwork, info);
    }
    static void sytrf(int n, double* a, int* ipiv, double* work, int lwork, int* info) {
        dsytrf_(&LOWER, &n, a, &n, ipiv, work, &lwork, info);
    }
    static void sytrs2(int n, int k, float* a, const int* ipiv, float* b, float* work, int* info) {
        ssytrs2_(&LOWER, &n, &k, a, &n, ipiv, b, &n, work, info);
    }
    static void sytrs2(int n, int k, double* a, const int* ipiv, double* b, double* work, int* info) {
        dsytrs2_(&LOWER, &n, &k, a, &n, ipiv, b, &n, work, info);
    }
    static void sytri2(int n, float* a, const int* ipiv, float* work, int lwork, int* info) {
        ssytri2_(&LOWER, &n, a, &n, ipiv, work, &lwork, info);
    }
    static void sytri2(int n, double* a, const int* ipiv, double* work, int lwork, int* info) {
        dsytri2_(&LOWER, &n, a, &n, ipiv, work, &lwork, info);
    }
};

int lapack_size(Eigen::Index n) {
    if (n > std::numeric_limits<int>::max()) throw std::length_error("Matrix too large for LAPACK");
    return static_cast<int>(n);
}

// Upper triangle onto the lower one (the inverse of mirror_lower_to_upper).
template <typename Scalar>
void mirror_upper_to_lower(DenseMatrix<Scalar>& M) {
    const Eigen::Index n = M.rows();
#pragma omp parallel for schedule(dynamic, 16) if (n * n >= PARALLEL_MIN_ITEMS)
    // Column j writes below the diagonal and reads row j above it, so no thread writes what
    // another reads. Columns shrink from n - 1 entries to none, hence the dynamic schedule.
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j + 1; i < n; ++i) M(i, j) = M(j, i);
}

}  // namespace

// A Cholesky that completes is final even when its pivots are then judged unusable; Bunch-Kaufman
// is tried just when potrf itself reports failure. In that case cholesky_ stays false, and usable_
// stays false until the pivots have passed.
template <typename Scalar>
SymmetricFactor<Scalar>::SymmetricFactor(DenseMatrix<Scalar> M) : factor_(std::move(M)) {
    if (factor_.rows() != factor_.cols()) throw std::invalid_argument("SymmetricFactor: matrix not square");
    const int n = lapack_size(factor_.rows());
    if (n == 0) {
        // An empty matrix has no pivot to fail, so it counts as positive definite, and solves and
        // the inverse skip LAPACK for it.
        cholesky_ = usable_ = true;
        return;
    }
    // The upper triangle keeps a copy of the lower one, so a failed Cholesky
    // (which changes only the lower triangle and the diagonal) can be undone.
    mirror_lower_to_upper(factor_);
    // The diagonal has no second copy in the upper triangle, so it is saved apart before potrf
    // overwrites it.
    const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> diagonal = factor_.diagonal();
    int info = 0;
    Lapack::potrf(n, factor_.data(), &info);
    if (info == 0) {
        cholesky_ = true;
        std::vector<Scalar> pivots(static_cast<std::size_t>(n));
        // The squared diagonal of L gives the pivots on the scale of the matrix itself, comparable
        // with the block eigenvalues below: a 1 x 1 matrix [9] has L = [3] and pivot 9.
        for (int i = 0; i < n; ++i) pivots[static_cast<std::size_t>(i)] = factor_(i, i) * factor_(i, i);
        usable_ = pivots_usable(pivots);
        return;
    }

    // Both steps are needed to undo the partial Cholesky: the mirror restores what lies below the
    // diagonal, the saved copy the diagonal itself.
    mirror_upper_to_lower(factor_);
    factor_.diagonal() = diagonal;
    pivots_.assign(static_cast<std::size_t>(n), 0);
    Scalar query = 0;
    // With lwork = -1 sytrf only reports its preferred workspace in query; the matrix stays as it
    // is for the real call.
    Lapack::sytrf(n, factor_.data(), pivots_.data(), &query, -1, &info);
    std::vector<Scalar> work(static_cast<std::size_t>(std::max<Scalar>(query, 1)) + static_cast<std::size_t>(n));
    Lapack::sytrf(n, factor_.data(), pivots_.data(), work.data(), static_cast<int>(work.size()), &info);
    if (info < 0) throw std::logic_error("sytrf: bad argument");
    if (info > 0) return;  // an exactly zero pivot block
    // The pivots: 1x1 blocks, and the two eigenvalues of each 2x2 block.
    std::vector<Scalar> pivots;
    pivots.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        // sytrf marks a 1x1 block with a positive entry and a 2x2 block with two negative ones.
        // The test on the last row keeps the reads of row k + 1 inside the matrix.
        if (pivots_[static_cast<std::size_t>(k)] > 0 || k + 1 == n) {
            pivots.push_back(factor_(k, k));
            continue;
        }
        // Eigenvalues of [a b; b c] are mean ± radius. With a = 1, b = 4, c = -5 the mean is -2
        // and the radius hypot(3, 4) = 5, giving 3 and -7, whose product is the determinant -21.
        const Scalar a = factor_(k, k), b = factor_(k + 1, k), c = factor_(k + 1, k + 1);
        const Scalar mean = (a + c) / 2, radius = std::hypot((a - c) / 2, b);
        pivots.push_back(mean + radius);
        pivots.push_back(mean - radius);
        // Together with the loop's own increment this steps over both columns of the block.
        ++k;
    }
    usable_ = pivots_usable(pivots);
}

template <typename Scalar>
void SymmetricFactor<Scalar>::solve_in_place(DenseMatrix<Scalar>& B) const {
    if (!usable_) throw std::logic_error("SymmetricFactor: solve with an unusable factor");
    if (B.rows() != factor_.rows()) throw std::invalid_argument("SymmetricFactor: right-hand side of wrong size");
    const int n = lapack_size(factor_.rows());
    const int k = lapack_size(B.cols());
    if (n == 0 || k == 0) return;
    int info = 0;
    if (cholesky_) {
        // The right-hand sides are independent, so B can be solved a panel of columns at a time.
        // Column `first` starts first * B.rows() values into B, and each panel keeps its own info;
        // one failure turns into the -1 that throws below.
        const bool solved = solve_in_column_panels(k, [&](std::int64_t first, std::int64_t count) {
            int panel_info = 0;
            Lapack::potrs(n, static_cast<int>(count), factor_.data(), B.data() + first * B.rows(), &panel_info);
            return panel_info == 0;
        });
        info = solved ? 0 : -1;
    } else {
        // sytrs2 may scale the factor's columns and restore them: work on a copy.
        DenseMatrix<Scalar> factor = factor_;
        std::vector<Scalar> work(static_cast<std::size_t>(n));
        Lapack::sytrs2(n, k, factor.data(), pivots_.data(), B.data(), work.data(), &info);
    }
    if (info != 0) throw std::logic_error("SymmetricFactor: solve failed");
}

template <typename Scalar>
DenseMatrix<Scalar> SymmetricFactor<Scalar>::take_inverse() {
    if (!usable_) throw std::logic_error("SymmetricFactor: inverse of an unusable factor");
    const int n = lapack_size(factor_.rows());
    int info = 0;
    if (n > 0) {
        if (cholesky_) {
            // potri overwrites L with the lower triangle of the inverse; the upper one still holds
            // old values until the mirror below.
            Lapack::potri(n, factor_.data(), &info);
        } else {
            Scalar query = 0;
            Lapack::sytri2(n, factor_.data(), pivots_.data(), &query, -1, &info);
            std::vector<Scalar> work(static_cast<std::size_t>(std::max<Scalar>(query, 1)) + static_cast<std::size_t>(n));
            Lapack::sytri2(n, factor_.data(), pivots_.data(), work.data(), static_cast<int>(work.size()), &info);
        }
        if (info != 0) throw std::logic_error("SymmetricFactor: inverse failed");
        mirror_lower_to_upper(factor_);
    }
    // factor_ is about to be moved out, so a later solve or second inverse must throw instead of
    // reading an emptied matrix.
    usable_ = false;
    return std::move(factor_);
}

// The member templates are defined in this source file, so other files can link against these two
// precisions only.
template class SymmetricFactor<float>;
template class SymmetricFactor<double>;

}  // namespace quennix
