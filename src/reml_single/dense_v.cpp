#include "reml_single/dense_v.h"

#include <algorithm>

namespace quennix {

template <typename Scalar>
void dense_kernel_fill_V_double(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, double sigma_a2,
                                double sigma_e2, Eigen::MatrixXd& V) {
    const Eigen::Index rows = K.rows(), cols = K.cols();
    if (V.rows() != rows || V.cols() != cols) V.resize(rows, cols);
    // One column per task: element-wise work, so the result never depends on the
    // thread count. Below about 4096 x 4096 the pass takes milliseconds, less than
    // what a parallel region costs on a busy machine, where its barrier waits for
    // the slowest thread to be scheduled.
#pragma omp parallel for schedule(static) if (rows * cols > (Eigen::Index(1) << 24))
    for (Eigen::Index j = 0; j < cols; ++j) V.col(j) = K.col(j).template cast<double>() * sigma_a2;
    const Eigen::Index diag = std::min(rows, cols);
    for (Eigen::Index i = 0; i < diag; ++i) V(i, i) += sigma_e2;
}

template <typename Scalar>
Eigen::MatrixXd dense_kernel_make_V_double(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K,
                                           double sigma_a2, double sigma_e2) {
    Eigen::MatrixXd V;
    dense_kernel_fill_V_double(K, sigma_a2, sigma_e2, V);
    return V;
}

template void dense_kernel_fill_V_double<float>(const Eigen::MatrixXf&, double, double, Eigen::MatrixXd&);
template void dense_kernel_fill_V_double<double>(const Eigen::MatrixXd&, double, double, Eigen::MatrixXd&);
template Eigen::MatrixXd dense_kernel_make_V_double<float>(const Eigen::MatrixXf&, double, double);
template Eigen::MatrixXd dense_kernel_make_V_double<double>(const Eigen::MatrixXd&, double, double);

}  // namespace quennix
