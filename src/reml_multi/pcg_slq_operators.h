#pragma once
// The covariance V = sum_k sigma_k K_k + sigma_K I of a multi-kernel model,
// applied to blocks of vectors without ever being formed: each product reads
// every kernel once for the whole block (BLAS sgemm for single-precision
// kernels, the block rounded to single precision for the product only; dgemm
// for double kernels), and the K products are summed in double. With it comes
// the Jacobi preconditioner from V's diagonal.
#include <Eigen/Dense>

#include <vector>

#include "numerics/linear_operator.h"

namespace quennix {

// Holds references to the kernels (K matrices, n x n) and to sigma (K + 1
// entries, residual last), read at every call; both must outlive it.
template <typename KernelMatrix>
class MultiKernelCovariance {
public:
    MultiKernelCovariance(const std::vector<KernelMatrix>& kernels, const Eigen::VectorXd& sigma);
    MultiKernelCovariance(const std::vector<KernelMatrix>&&, const Eigen::VectorXd&) = delete;
    MultiKernelCovariance(const std::vector<KernelMatrix>&, const Eigen::VectorXd&&) = delete;

    // out = V X for an n x m block: sigma_K X first, then sigma_k (K_k X) in
    // kernel order.
    void apply(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const;
    // The same product as a solver operator that refers to this object.
    BlockOperator block_operator() const;

    // d_i = sigma_K + sum_k sigma_k K_k(i, i); entries at or below 1e-12 become
    // 1e-12 (a NaN entry stays NaN).
    Eigen::VectorXd jacobi_diagonal() const;

private:
    const std::vector<KernelMatrix>& kernels_;
    const Eigen::VectorXd& sigma_;
};

// Y = R ./ d column by column: the Jacobi preconditioner. Refers to d.
BlockOperator make_jacobi_block_preconditioner(const Eigen::VectorXd& d);
BlockOperator make_jacobi_block_preconditioner(const Eigen::VectorXd&&) = delete;

// y = K x and Y = K X for one kernel, in the kernel's precision, widened to double.
void kernel_product(const Eigen::MatrixXf& K, const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y);
void kernel_product(const Eigen::MatrixXd& K, const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y);
void kernel_block_product(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y);
void kernel_block_product(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y);

}  // namespace quennix
