/*
 * Factors the records' covariance V and evaluates quadratic forms of the REML projection through
 * triangular solves. V must be factored first, and that factor must outlive the
 * RecordProjectionQuadratic that refers to it; ok() should be checked before diagonal().
 */
#include "reml_maternal/record_projection.h"

#include <algorithm>

#include "numerics/dense_cholesky.h"

namespace quennix {

bool factor_record_covariance(Eigen::MatrixXd& V) {
    mirror_lower_to_upper(V);
    // Saved because factoring overwrites the diagonal. The strict upper triangle keeps the
    // original off-diagonal values, from which each retry restores the lower one.
    const Eigen::VectorXd diagonal = V.diagonal();
    const double scale = diagonal.size() > 0 ? diagonal.mean() : 1.0;
    double jitter = 0.0;
    for (int attempt = 0; attempt <= 10; ++attempt) {
        if (attempt > 0) {
            jitter = jitter == 0.0 ? 1e-10 : 10.0 * jitter;
            V.triangularView<Eigen::StrictlyLower>() = V.transpose().triangularView<Eigen::StrictlyLower>();
            V.diagonal() = diagonal.array() + jitter * scale;
        }
        if (cholesky_lower_in_place(V)) return true;
    }
    return false;
}

RecordProjectionQuadratic::RecordProjectionQuadratic(const Eigen::MatrixXd& factor, const Eigen::MatrixXd& X)
    : factor_(factor), Xt_(X) {
    cholesky_forward_in_place(factor_, Xt_);
    Eigen::MatrixXd C = Xt_.transpose() * Xt_;
    C_.compute(C);
    if (C_.info() != Eigen::Success) {
        // The ridge is relative to the mean diagonal, so it follows the scale of X.
        C.diagonal().array() += 1e-12 * std::max(C.diagonal().mean(), 1e-300);
        C_.compute(C);
    }
    ok_ = C_.info() == Eigen::Success;
}

Eigen::VectorXd RecordProjectionQuadratic::diagonal(Eigen::MatrixXd& B) const {
    cholesky_forward_in_place(factor_, B);
    Eigen::MatrixXd XtU = Xt_.transpose() * B;
    C_.matrixL().solveInPlace(XtU);
    return B.colwise().squaredNorm().transpose() - XtU.colwise().squaredNorm().transpose();
}

}  // namespace quennix
