#pragma once
// The REML projection P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 of the records'
// covariance V, as the exact reliabilities of the record-level models use it:
// quadratic forms b'Pb for many columns b at once through one Cholesky factor
// L of V (LAPACK), P itself never formed.
#include <Eigen/Dense>

namespace quennix {

// Overwrites V (lower triangle read) with its Cholesky factor in the lower
// triangle; a failed factorisation is retried with a jitter of 1e-10, 1e-9,
// ... of the mean diagonal (ten tries). False when every try fails.
bool factor_record_covariance(Eigen::MatrixXd& V);

// b'Pb for every column of B: |L^-1 b|^2 - |R^-T Xt' L^-1 b|^2, with R the
// Cholesky factor of C = Xt'Xt, Xt = L^-1 X. Keeps a reference to the factor.
class RecordProjectionQuadratic {
public:
    RecordProjectionQuadratic(const Eigen::MatrixXd& factor, const Eigen::MatrixXd& X);
    RecordProjectionQuadratic(const Eigen::MatrixXd&&, const Eigen::MatrixXd&) = delete;
    // False when X'V^-1X is not positive definite even with a relative ridge of 1e-12.
    bool ok() const { return ok_; }
    // B (n x columns) is overwritten by L^-1 B.
    Eigen::VectorXd diagonal(Eigen::MatrixXd& B) const;

private:
    const Eigen::MatrixXd& factor_;
    Eigen::MatrixXd Xt_;
    Eigen::LLT<Eigen::MatrixXd> C_;
    bool ok_ = false;
};

}  // namespace quennix
