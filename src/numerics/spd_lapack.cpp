/*
 * Factorises, inverts and solves dense symmetric positive definite systems in the caller's own
 * storage. The factorisation comes first: the inverse runs it itself, while the two solves take
 * the lower triangle it left and overwrite the right-hand side. Sizes and strides are narrowed to
 * int through a check that throws, so a false result speaks of the numbers and an exception of the
 * shapes.
 */
#include "numerics/spd_lapack.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

extern "C" {
// The std::size_t arguments at the end are Fortran's hidden string lengths, 1 for each one-letter
// option.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info, std::size_t uplo_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t side_len,
            std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);
}

namespace quennix {

namespace {

// LAPACK takes 32-bit sizes; a larger matrix is refused rather than truncated.
int lapack_size(Eigen::Index n, const char* who) {
    if (n < 0 || n > INT_MAX)
        throw std::length_error(std::string(who) + ": dimension " + std::to_string(static_cast<long long>(n)) +
                                " exceeds what LAPACK can address");
    return static_cast<int>(n);
}

void require_square(Eigen::Index rows, Eigen::Index cols, const char* who) {
    if (rows != cols) throw std::invalid_argument(std::string(who) + ": matrix is not square");
}

// The condition is negated as a whole so that a NaN fails it. The diagonal is enough: an L(i, j)
// left of it enters pivot i as a square and carries a NaN there.
bool diagonal_finite_positive(const Eigen::Ref<Eigen::MatrixXd>& L) {
    for (Eigen::Index i = 0; i < L.rows(); ++i)
        if (!(std::isfinite(L(i, i)) && L(i, i) > 0.0)) return false;
    return true;
}

}  // namespace

bool spd_cholesky_in_place(Eigen::Ref<Eigen::MatrixXd> A) {
    require_square(A.rows(), A.cols(), "spd_cholesky_in_place");
    const int n = lapack_size(A.rows(), "spd_cholesky_in_place");
    // Returns before LAPACK is called, which rejects a leading dimension of 0.
    if (n == 0) return true;
    const int lda = lapack_size(A.outerStride(), "spd_cholesky_in_place");
    int info = 0;
    dpotrf_("L", &n, A.data(), &lda, &info, 1);
    // dpotrf lets NaN through its pivot test, so the pivots are checked here.
    return info == 0 && diagonal_finite_positive(A);
}

bool spd_inverse_in_place(Eigen::Ref<Eigen::MatrixXd> A) {
    if (!spd_cholesky_in_place(A)) return false;
    // The factorisation has already range-checked both sizes, so these casts cannot truncate.
    const int n = static_cast<int>(A.rows());
    if (n == 0) return true;
    const int lda = static_cast<int>(A.outerStride());
    int info = 0;
    dpotri_("L", &n, A.data(), &lda, &info, 1);
    if (info != 0) return false;
    // An overflowing inverse does not show in info. The scan comes before the mirroring so that on
    // failure the strict upper triangle still holds A.
    for (Eigen::Index j = 0; j < A.cols(); ++j)
        for (Eigen::Index i = j; i < A.rows(); ++i)
            if (!std::isfinite(A(i, j))) return false;
    for (Eigen::Index j = 1; j < A.cols(); ++j)
        for (Eigen::Index i = 0; i < j; ++i) A(i, j) = A(j, i);
    return true;
}

void cholesky_solve_in_place(const Eigen::Ref<const Eigen::MatrixXd>& L, Eigen::Ref<Eigen::MatrixXd> B) {
    require_square(L.rows(), L.cols(), "cholesky_solve_in_place");
    if (B.rows() != L.rows()) throw std::invalid_argument("cholesky_solve_in_place: right-hand side rows differ");
    const int n = lapack_size(L.rows(), "cholesky_solve_in_place");
    const int nrhs = lapack_size(B.cols(), "cholesky_solve_in_place");
    if (n == 0 || nrhs == 0) return;
    const int lda = lapack_size(L.outerStride(), "cholesky_solve_in_place");
    const int ldb = lapack_size(B.outerStride(), "cholesky_solve_in_place");
    int info = 0;
    // Solves L y = b, then L' x = y: with L = [2] and b = 8, y is 4 and x is 2, which is 8 / 4.
    dpotrs_("L", &n, &nrhs, L.data(), &lda, B.data(), &ldb, &info, 1);
    if (info != 0) throw std::logic_error("cholesky_solve_in_place: dpotrs rejected its arguments");
}

void cholesky_forward_in_place(const Eigen::Ref<const Eigen::MatrixXd>& L, Eigen::Ref<Eigen::MatrixXd> B) {
    require_square(L.rows(), L.cols(), "cholesky_forward_in_place");
    if (B.rows() != L.rows()) throw std::invalid_argument("cholesky_forward_in_place: right-hand side rows differ");
    const int m = lapack_size(B.rows(), "cholesky_forward_in_place");
    const int nrhs = lapack_size(B.cols(), "cholesky_forward_in_place");
    if (m == 0 || nrhs == 0) return;
    const int lda = lapack_size(L.outerStride(), "cholesky_forward_in_place");
    const int ldb = lapack_size(B.outerStride(), "cholesky_forward_in_place");
    const double one = 1.0;
    // dtrsm has no info argument and does not test for a zero pivot, so L must come from a
    // factorisation that returned true.
    dtrsm_("L", "L", "N", "N", &m, &nrhs, &one, L.data(), &lda, B.data(), &ldb, 1, 1, 1, 1);
}

}  // namespace quennix
