#pragma once
// Products of a relationship matrix K, held in single or double precision, with
// double vectors and blocks. A float K is never converted as a whole: only the
// right-hand side is rounded to float, the product accumulates in float, and the
// result is widened to double. The output is resized when its size differs.
//
// A single OpenBLAS call splits the work at edges that move with its thread count,
// and an element summed by another kernel variant differs in its last bits. So
// the rows of the result are cut into tiles of a fixed size, each one
// single-threaded BLAS call (sgemv/sgemm, dgemv/dgemm), spread over the OpenMP
// threads the driver set from --threads, with OpenBLAS held at one thread
// meanwhile: the result has the same bytes for any thread count.
#include <Eigen/Dense>

namespace quennix {

// y = K x. Float K: single-precision matrix-vector product.
void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y);
void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y);

// Y = K X, one matrix product reading K once for all columns of X (a
// matrix-vector product when X has one column).
void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y);
void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y);

// The min(rows, cols) diagonal entries of K, widened to double.
Eigen::VectorXd dense_kernel_diag_double(const Eigen::Ref<const Eigen::MatrixXf>& K);

}  // namespace quennix
