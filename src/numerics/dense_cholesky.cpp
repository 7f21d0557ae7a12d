/*
 * Factors, solves and inverts symmetric positive definite matrices in place by handing Eigen's
 * column-major storage straight to LAPACK and BLAS. Entry points check shapes first, return early
 * on empty input and narrow each dimension to 32 bits before the call. Right-hand sides go through
 * in column panels, since the columns are independent systems. The solves, inverse and
 * log-determinant expect the lower triangle that a successful cholesky_lower_in_place leaves
 * behind. LapackLLT puts the same factorisation behind Eigen's LLT state, swapping storage in and
 * out instead of copying it.
 */
#include "numerics/dense_cholesky.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "numerics/column_panels.h"
#include "numerics/lower_tiles.h"

extern "C" {
// Fortran takes every argument by address, so the callers keep sizes, strides and even the
// constant 1.0 in named variables.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
}

namespace quennix {

namespace {

// LAPACK counts in 32-bit integers; every dimension is checked before a call.
int lapack_dim(Eigen::Index n, const char* who) {
    // Checked before the cast: 2147483647 passes, while 2147483648 would no longer fit an int.
    if (n < 0 || n > INT_MAX) throw std::length_error(std::string(who) + ": dimension beyond LAPACK's range");
    return static_cast<int>(n);
}

bool pivots_usable(const Eigen::Ref<Eigen::MatrixXd>& factor) {
    for (Eigen::Index i = 0; i < factor.rows(); ++i) {
        const double d = factor(i, i);
        // `!(d > 0.0)` also rejects NaN, which `d <= 0.0` would let through; isfinite adds the
        // infinite pivots.
        if (!std::isfinite(d) || !(d > 0.0)) return false;
    }
    return true;
}

void solve(const Eigen::Ref<const Eigen::MatrixXd>& factor, double* b, Eigen::Index rows, Eigen::Index cols,
           Eigen::Index ld) {
    if (factor.rows() != factor.cols() || rows != factor.rows())
        throw std::invalid_argument("cholesky_solve_in_place: sizes differ");
    // Must precede the LAPACK call, which requires leading dimensions of at least 1.
    if (rows == 0 || cols == 0) return;
    const int n = lapack_dim(rows, "cholesky_solve_in_place");
    lapack_dim(cols, "cholesky_solve_in_place");  // each panel's count is then within range
    const int lda = lapack_dim(factor.outerStride(), "cholesky_solve_in_place");
    const int ldb = lapack_dim(ld, "cholesky_solve_in_place");
    // Panel `first` starts at b + first * ld: with ld = 1000, column 64 begins 64000 entries in.
    // The product is 64-bit, so only the panel's own count has to fit an int.
    const bool accepted = solve_in_column_panels(cols, [&](std::int64_t first, std::int64_t count) {
        const int k = static_cast<int>(count);
        int info = 0;
        dpotrs_("L", &n, &k, factor.data(), &lda, b + first * ld, &ldb, &info);
        return info == 0;
    });
    // dpotrs reports nothing but illegal arguments, so this is no test of the factor; a bad pivot
    // has to be caught when factorising.
    if (!accepted) throw std::invalid_argument("cholesky_solve_in_place: LAPACK rejected its arguments");
}

// Largest absolute column sum of the symmetric matrix whose lower triangle is
// given, as Eigen's LLT keeps it for its condition estimate; one pass in storage
// order.
double symmetric_l1_norm(const Eigen::MatrixXd& V) {
    // Each stored entry below the diagonal counts twice, in its own column and, by symmetry, in
    // column i. For the lower triangle 2, -1, 3 column 0 gives 2 + 1 = 3 and column 1 gives 1 + 3
    // = 4, so the norm is 4.
    const Eigen::Index n = V.rows();
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        double own = 0.0;
        for (Eigen::Index i = j; i < n; ++i) {
            const double a = std::abs(V(i, j));
            own += a;
            if (i > j) sums(i) += a;
        }
        // Added, not assigned: earlier columns have already put their mirrored entries into
        // sums(j).
        sums(j) += own;
    }
    // maxCoeff needs at least one entry, hence the separate empty case.
    return n == 0 ? 0.0 : sums.maxCoeff();
}

template <typename Scalar>
void mirror_tiles(Eigen::Ref<Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>> A) {
    // Threads only for large matrices: a smaller mirror takes milliseconds.
    constexpr std::int64_t THREADED_FROM = 4096;
    for_lower_pairs_in_tiles(
        A.rows(),
        [&A](std::int64_t i, std::int64_t j) {
            // Reads stay in the lower triangle and writes in the strict upper one, so the order in
            // which pairs are visited does not matter.
            if (i != j) A(j, i) = A(i, j);
        },
        THREADED_FROM);
}

}  // namespace

bool cholesky_lower_in_place(Eigen::Ref<Eigen::MatrixXd> A) {
    if (A.rows() != A.cols()) throw std::invalid_argument("cholesky_lower_in_place: matrix is not square");
    if (A.rows() == 0) return true;
    const int n = lapack_dim(A.rows(), "cholesky_lower_in_place");
    const int lda = lapack_dim(A.outerStride(), "cholesky_lower_in_place");
    int info = 0;
    dpotrf_("L", &n, A.data(), &lda, &info);
    // The pivots are scanned only after dpotrf reports success; on failure the lower triangle is
    // already partly overwritten.
    return info == 0 && pivots_usable(A);
}

void cholesky_solve_in_place(const Eigen::Ref<const Eigen::MatrixXd>& factor, Eigen::Ref<Eigen::MatrixXd> B) {
    solve(factor, B.data(), B.rows(), B.cols(), std::max<Eigen::Index>(B.outerStride(), 1));
}

// Half of a full solve: with the result Z = L^-1 B, Z'Z equals B'A^-1 B, so quadratic forms need
// no back substitution.
void cholesky_forward_in_place(const Eigen::Ref<const Eigen::MatrixXd>& factor, Eigen::Ref<Eigen::MatrixXd> B) {
    if (factor.rows() != factor.cols() || B.rows() != factor.rows())
        throw std::invalid_argument("cholesky_forward_in_place: sizes differ");
    if (B.rows() == 0 || B.cols() == 0) return;
    const int m = lapack_dim(B.rows(), "cholesky_forward_in_place");
    lapack_dim(B.cols(), "cholesky_forward_in_place");  // each panel's count is then within range
    const int lda = lapack_dim(factor.outerStride(), "cholesky_forward_in_place");
    const int ldb = lapack_dim(std::max<Eigen::Index>(B.outerStride(), 1), "cholesky_forward_in_place");
    const double one = 1.0;
    double* b = B.data();
    solve_in_column_panels(B.cols(), [&](std::int64_t first, std::int64_t count) {
        const int k = static_cast<int>(count);
        dtrsm_("L", "L", "N", "N", &m, &k, &one, factor.data(), &lda, b + first * ldb, &ldb);
        // dtrsm has no status argument, so there is nothing to report per panel.
        return true;
    });
}

bool cholesky_inverse_in_place(Eigen::Ref<Eigen::MatrixXd> factor) {
    if (factor.rows() != factor.cols()) throw std::invalid_argument("cholesky_inverse_in_place: matrix is not square");
    if (factor.rows() == 0) return true;
    const int n = lapack_dim(factor.rows(), "cholesky_inverse_in_place");
    const int lda = lapack_dim(factor.outerStride(), "cholesky_inverse_in_place");
    int info = 0;
    dpotri_("L", &n, factor.data(), &lda, &info);
    if (info != 0) return false;
    // dpotri fills only the lower triangle. Mirroring comes before the finiteness test, which
    // reads the whole matrix and would otherwise judge stale upper entries.
    mirror_lower_to_upper(factor);
    return factor.allFinite();
}

double cholesky_logdet(const Eigen::MatrixXd& factor) {
    double s = 0.0;
    // Since det A is the product of the squared pivots, pivots 2 and 3 give 2 (log 2 + log 3) =
    // log 36. Summing logs avoids overflow of the product; the pivots must be positive, and an
    // empty factor gives 0.
    for (Eigen::Index i = 0; i < factor.rows(); ++i) s += std::log(factor(i, i));
    return 2.0 * s;
}

void mirror_lower_to_upper(Eigen::Ref<Eigen::MatrixXd> A) { mirror_tiles<double>(A); }

void mirror_lower_to_upper(Eigen::Ref<Eigen::MatrixXf> A) { mirror_tiles<float>(A); }

bool LapackLLT::factorize(Eigen::MatrixXd& V) {
    if (V.rows() != V.cols()) throw std::invalid_argument("LapackLLT: matrix is not square");
    // The shape check comes first, so a throw leaves V with its contents.
    m_matrix.swap(V);
    // Has to be taken before the factorisation overwrites the lower triangle of V with L.
    m_l1_norm = symmetric_l1_norm(m_matrix);
    const bool ok = cholesky_lower_in_place(m_matrix);
    // Set on failure too, so that info() can be queried and reports NumericalIssue.
    m_isInitialized = true;
    m_info = ok ? Eigen::Success : Eigen::NumericalIssue;
    return ok;
}

void LapackLLT::release(Eigen::MatrixXd& V) {
    V.swap(m_matrix);
    // After the swap this object holds V's former storage; resizing to 0 x 0 frees it.
    m_matrix.resize(0, 0);
    m_isInitialized = false;
}

}  // namespace quennix
