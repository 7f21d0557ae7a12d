/*
 * Computes the eigenvalues and eigenvectors of a dense symmetric matrix, overwriting it with the
 * vectors. One template serves both precisions, and an overloaded wrapper picks the LAPACK routine
 * from the pointer type. It calls that routine twice: first to ask for workspace sizes, then to
 * decompose with buffers of at least the documented minimum.
 */
#include "numerics/symmetric_eigen.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// LAPACK's Fortran entry points as OpenBLAS exports them; the trailing lengths
// are the hidden lengths of the two character arguments.
extern "C" {
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace quennix {

namespace {

// "V" asks for vectors as well as values. The leading dimension is n itself, so a must be a whole
// matrix and not a block of a larger one.
void call_syevd(int n, double* a, double* w, double* work, int lwork, int* iwork, int liwork, int& info) {
    dsyevd_("V", "L", &n, a, &n, w, work, &lwork, iwork, &liwork, &info, 1, 1);
}
void call_syevd(int n, float* a, float* w, float* work, int lwork, int* iwork, int liwork, int& info) {
    ssyevd_("V", "L", &n, a, &n, w, work, &lwork, iwork, &liwork, &info, 1, 1);
}

template <typename Scalar>
bool syevd(Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& A,
           Eigen::Matrix<Scalar, Eigen::Dynamic, 1>& eigenvalues) {
    if (A.rows() != A.cols()) throw std::invalid_argument("symmetric_eigen_dc: matrix is not square");
    const std::int64_t n64 = A.rows();
    eigenvalues.resize(A.rows());
    if (n64 == 0) return true;
    // The documented minimum workspace of the vectors job, checked in 64 bits
    // before it is handed to LAPACK as an int.
    const std::int64_t min_lwork = 1 + 6 * n64 + 2 * n64 * n64;
    const std::int64_t min_liwork = 3 + 5 * n64;
    // The quadratic term sets the limit: n = 32766 needs 2,147,418,109 entries and still fits an
    // int, n = 32767 does not.
    if (min_lwork > INT_MAX)
        throw std::length_error("Eigendecomposition of " + std::to_string(n64) +
                                " records exceeds LAPACK's workspace limit; use --var-method 4 or 5");
    const int n = static_cast<int>(n64);

    // Workspace query, then at least the documented minimum.
    Scalar work_query = 0;
    int iwork_query = 0;
    int info = 0;
    // A length of -1 makes this a query: the sizes come back in work_query and iwork_query, and A
    // is not decomposed yet.
    call_syevd(n, A.data(), eigenvalues.data(), &work_query, -1, &iwork_query, -1, info);
    if (info != 0) return false;
    std::int64_t lwork = static_cast<std::int64_t>(work_query);
    // The size comes back as a Scalar, and a float cannot hold each integer above 2^24. For n =
    // 3000 the minimum 18,018,001 rounds to 18,018,000, one short, so the exact minimum replaces
    // it.
    if (lwork < min_lwork || lwork > INT_MAX) lwork = min_lwork;
    const int liwork = iwork_query >= min_liwork ? iwork_query : static_cast<int>(min_liwork);

    std::vector<Scalar> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    call_syevd(n, A.data(), eigenvalues.data(), work.data(), static_cast<int>(lwork), iwork.data(), liwork, info);
    return info == 0;
}

}  // namespace

bool symmetric_eigen_dc(Eigen::MatrixXd& A, Eigen::VectorXd& eigenvalues) { return syevd(A, eigenvalues); }
bool symmetric_eigen_dc(Eigen::MatrixXf& A, Eigen::VectorXf& eigenvalues) { return syevd(A, eigenvalues); }

}  // namespace quennix
