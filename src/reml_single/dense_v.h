#pragma once
// The phenotypic covariance of the dense single-trait model,
// V = sigma_a2 K + sigma_e2 I, as a double matrix from a relationship matrix
// held in single or double precision (each element widened, then scaled).
#include <Eigen/Dense>

namespace quennix {

// A new matrix with K's dimensions; sigma_e2 on the first min(rows, cols)
// diagonal entries. The variances are used as given.
template <typename Scalar>
Eigen::MatrixXd dense_kernel_make_V_double(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K,
                                           double sigma_a2, double sigma_e2);

// The same into `V`, whose storage is reused when it already has K's size.
template <typename Scalar>
void dense_kernel_fill_V_double(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, double sigma_a2,
                                double sigma_e2, Eigen::MatrixXd& V);

}  // namespace quennix
