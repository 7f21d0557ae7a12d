/*
 * Applies a weighted sum of kernels plus a scaled identity to blocks of vectors, and supplies the
 * diagonal scaling that preconditions solves with it. The overloads at the top hide the kernel's
 * precision from the class template, which accumulates in double. Both operators returned here
 * capture by reference, so the covariance object and the diagonal must stay alive while a solver
 * uses them.
 */
#include "reml_multi/pcg_slq_operators.h"

#include <cmath>

#include "numerics/kernel_products.h"

namespace quennix {

namespace {

constexpr double JACOBI_FLOOR = 1e-12;

Eigen::VectorXd kernel_diagonal(const Eigen::MatrixXf& K) { return dense_kernel_diag_double(K); }
Eigen::VectorXd kernel_diagonal(const Eigen::MatrixXd& K) { return K.diagonal(); }

}  // namespace

void kernel_product(const Eigen::MatrixXf& K, const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    dense_kernel_matvec(K, x, y);
}
void kernel_product(const Eigen::MatrixXd& K, const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    dense_kernel_matvec(K, x, y);
}
void kernel_block_product(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) {
    dense_kernel_matmat(K, X, Y);
}
void kernel_block_product(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) {
    dense_kernel_matmat(K, X, Y);
}

template <typename KernelMatrix>
MultiKernelCovariance<KernelMatrix>::MultiKernelCovariance(const std::vector<KernelMatrix>& kernels,
                                                           const Eigen::VectorXd& sigma)
    : kernels_(kernels), sigma_(sigma) {}

template <typename KernelMatrix>
void MultiKernelCovariance<KernelMatrix>::apply(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) const {
    const Eigen::Index K = static_cast<Eigen::Index>(kernels_.size());
    Eigen::MatrixXd product;
    Eigen::MatrixXd sum = sigma_[K] * X;  // X may be out itself
    for (Eigen::Index k = 0; k < K; ++k) {
        kernel_block_product(kernels_[static_cast<std::size_t>(k)], X, product);
        sum.noalias() += sigma_[k] * product;
    }
    // Handing over the buffer only after the last kernel has read X is what permits X and out to
    // be one matrix; writing out earlier would feed later kernels a changed X.
    out.swap(sum);
}

template <typename KernelMatrix>
BlockOperator MultiKernelCovariance<KernelMatrix>::block_operator() const {
    // Captures the object's address, so an operator taken from a temporary would dangle.
    return [this](const Eigen::MatrixXd& X, Eigen::MatrixXd& out) { apply(X, out); };
}

template <typename KernelMatrix>
Eigen::VectorXd MultiKernelCovariance<KernelMatrix>::jacobi_diagonal() const {
    const Eigen::Index K = static_cast<Eigen::Index>(kernels_.size());
    const Eigen::Index n = kernels_.empty() ? 0 : kernels_.front().rows();
    // With sigma = (0.5, 0.3, 0.2) and kernel diagonals 1.0 and 2.0, an entry is 0.2 + 0.5 + 0.6 =
    // 1.3.
    Eigen::VectorXd d = Eigen::VectorXd::Constant(n, sigma_[K]);
    for (Eigen::Index k = 0; k < K; ++k)
        d.noalias() += sigma_[k] * kernel_diagonal(kernels_[static_cast<std::size_t>(k)]);
    // The preconditioner divides by these entries, and conjugate gradients need it positive
    // definite, so zero or negative values cannot stay.
    for (Eigen::Index i = 0; i < n; ++i)
        if (d[i] <= JACOBI_FLOOR) d[i] = JACOBI_FLOOR;
    return d;
}

BlockOperator make_jacobi_block_preconditioner(const Eigen::VectorXd& d) {
    return [&d](const Eigen::MatrixXd& R, Eigen::MatrixXd& Y) {
        // Needs one entry of d per row of R. The separate result lets Y be R itself.
        Eigen::MatrixXd scaled = (R.array().colwise() / d.array()).matrix();
        Y.swap(scaled);
    };
}

// The member definitions live in this source file, so another kernel type needs its own
// instantiation here, plus matching overloads above.
template class MultiKernelCovariance<Eigen::MatrixXf>;
template class MultiKernelCovariance<Eigen::MatrixXd>;

}  // namespace quennix
