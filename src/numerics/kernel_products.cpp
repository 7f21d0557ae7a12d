#include "numerics/kernel_products.h"

#include <stdexcept>

namespace quennix {

namespace {

void require_inner(Eigen::Index k_cols, Eigen::Index x_rows, const char* who) {
    if (k_cols != x_rows) throw std::invalid_argument(std::string(who) + ": inner dimensions differ");
}

}  // namespace

void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    require_inner(K.cols(), x.size(), "dense_kernel_matvec");
    const Eigen::VectorXf xf = x.cast<float>();
    Eigen::VectorXf yf(K.rows());
    yf.noalias() = K * xf;
    y = yf.cast<double>();
}

void dense_kernel_matvec(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::VectorXd>& x, Eigen::VectorXd& y) {
    require_inner(K.cols(), x.size(), "dense_kernel_matvec");
    if (x.data() == y.data()) {  // y = K y: no in-place product
        y = (K * x).eval();
        return;
    }
    if (y.size() != K.rows()) y.resize(K.rows());
    y.noalias() = K * x;
}

void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXf>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y) {
    require_inner(K.cols(), X.rows(), "dense_kernel_matmat");
    const Eigen::MatrixXf Xf = X.cast<float>();
    Eigen::MatrixXf Yf(K.rows(), X.cols());
    Yf.noalias() = K * Xf;
    Y = Yf.cast<double>();
}

void dense_kernel_matmat(const Eigen::Ref<const Eigen::MatrixXd>& K,
                         const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& Y) {
    require_inner(K.cols(), X.rows(), "dense_kernel_matmat");
    if (X.data() == Y.data()) {  // Y = K Y: no in-place product
        Y = (K * X).eval();
        return;
    }
    if (Y.rows() != K.rows() || Y.cols() != X.cols()) Y.resize(K.rows(), X.cols());
    Y.noalias() = K * X;
}

Eigen::VectorXd dense_kernel_diag_double(const Eigen::Ref<const Eigen::MatrixXf>& K) {
    return K.diagonal().cast<double>();
}

}  // namespace quennix
