#pragma once
// The REML projection P = V^-1 - V^-1 X (X' V^-1 X)^-1 X' V^-1, applied through
// a Cholesky factor of V without ever forming P.
#include <Eigen/Dense>

namespace quennix {

class POpChol {
public:
    // `cholV` (a computed factor of V, n x n) and `X` (n x p) stay the caller's;
    // both must outlive the operator and stay unchanged while it is used.
    // Throws std::runtime_error "POpChol: XtVinvX LLT failed" when X' V^-1 X is
    // not positive definite even after adding 1e-12 to its diagonal.
    POpChol(const Eigen::LLT<Eigen::MatrixXd>* cholV, const Eigen::MatrixXd& X);
    POpChol(const Eigen::LLT<Eigen::MatrixXd>& cholV, const Eigen::MatrixXd& X)
        : POpChol(&cholV, X) {}
    // The operator keeps pointers: temporaries would dangle.
    POpChol(const Eigen::LLT<Eigen::MatrixXd>&&, const Eigen::MatrixXd&) = delete;
    POpChol(const Eigen::LLT<Eigen::MatrixXd>*, const Eigen::MatrixXd&&) = delete;
    POpChol(const Eigen::LLT<Eigen::MatrixXd>&, const Eigen::MatrixXd&&) = delete;

    Eigen::VectorXd apply(const Eigen::Ref<const Eigen::VectorXd>& y) const;
    Eigen::MatrixXd apply_mat(const Eigen::Ref<const Eigen::MatrixXd>& Y) const;
    // out = P Y for Y n x k, with W1 (n x k), W2 and W3 (p x k) as work space;
    // none of the four is reallocated when it already has its size. Afterwards
    // W1 = V^-1 Y, W2 = X' V^-1 Y, W3 = (X' V^-1 X)^-1 X' V^-1 Y.
    void apply_mat_inplace(const Eigen::Ref<const Eigen::MatrixXd>& Y, Eigen::MatrixXd& out,
                           Eigen::MatrixXd& W1, Eigen::MatrixXd& W2, Eigen::MatrixXd& W3) const;

    const Eigen::LLT<Eigen::MatrixXd>* cholV;
    const Eigen::MatrixXd* X;
    Eigen::MatrixXd VinvX;                     // V^-1 X, n x p
    Eigen::MatrixXd XtVinvX;                   // X' V^-1 X (with the ridge, if one was added)
    Eigen::LLT<Eigen::MatrixXd> cholXtVinvX;   // its Cholesky factor
};

}  // namespace quennix
