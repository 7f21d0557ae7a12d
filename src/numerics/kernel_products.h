#pragma once
// Products of a relationship matrix K, held in single or double precision, with
// double vectors and blocks. A float K is never converted as a whole: only the
// right-hand side is rounded to float, the product accumulates in float, and the
// result is widened to double. The output is resized when its size differs.
//
// The products go to OpenBLAS (sgemv/sgemm, dgemv/dgemm) on the BLAS threads the
// driver sets from --threads. OpenBLAS splits the work by output blocks whose
// edges depend on the thread count, so results agree across thread counts to
// the rounding of the product's precision, not bit for bit.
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
