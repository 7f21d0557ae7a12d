#pragma once
// All eigenpairs of a dense symmetric matrix by LAPACK's divide-and-conquer
// driver (dsyevd / ssyevd from the linked OpenBLAS), the blocked routine that
// keeps a full decomposition of a relationship matrix in the thousands fast.
#include <Eigen/Dense>

namespace quennix {

// Decomposes the symmetric matrix A in place: on success A holds the
// orthonormal eigenvectors as columns and `eigenvalues` the matching values in
// increasing order. Only the lower triangle of A is read. Returns false when
// LAPACK reports a failure (A and `eigenvalues` are then unspecified).
// Throws std::invalid_argument when A is not square, and std::length_error
// when A is too large for LAPACK's 32-bit workspace sizes.
bool symmetric_eigen_dc(Eigen::MatrixXd& A, Eigen::VectorXd& eigenvalues);
bool symmetric_eigen_dc(Eigen::MatrixXf& A, Eigen::VectorXf& eigenvalues);

}  // namespace quennix
