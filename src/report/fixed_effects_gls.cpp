/*
 * Fits fixed effects by generalised least squares from a dense covariance V. The two entry points
 * differ in how they reach V^-1 X and V^-1 y: one factorises V itself, the other solves with a
 * Cholesky factor the caller already holds. Both check their input first, then pass the solved
 * blocks to one shared routine, which builds and solves the p x p normal equations and fills the
 * result.
 */
#include "report/fixed_effects.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "numerics/dense_cholesky.h"
#include "numerics/jitter.h"

namespace quennix {

namespace {

// Takes only the order of V, so the overload that holds just a factor can share these checks.
void check_gls_inputs(Eigen::Index n_V, const Eigen::Ref<const Eigen::MatrixXd>& X,
                      const Eigen::Ref<const Eigen::MatrixXd>& y) {
    if (X.rows() != n_V || y.rows() != n_V || y.cols() != 1) {
        throw std::runtime_error("fit_dense_gls_fixed_effects: dimension mismatch among V, X and y");
    }
    if (!X.allFinite() || !y.allFinite()) {
        throw std::runtime_error("fit_dense_gls_fixed_effects: V, X and y must be finite");
    }
}

// The estimates from V^-1 X and V^-1 y.
Result gls_from_solved(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::MatrixXd>& vinv_x,
                       const Eigen::Ref<const Eigen::VectorXd>& vinv_y,
                       double sigma_e2) {
    const Eigen::MatrixXd xt_vinv_x = X.transpose() * vinv_x;
    const Eigen::VectorXd xt_vinv_y = X.transpose() * vinv_y;

    // One factor of X'V^-1 X serves both the estimates and their covariance.
    Eigen::LDLT<Eigen::MatrixXd> c_factor;
    double jitter = 0.0;
    if (!ldlt_with_jitter(xt_vinv_x, c_factor, jitter)) {
        throw std::runtime_error("fit_dense_gls_fixed_effects: XtVinvX factorization failed");
    }

    const Eigen::Index p = X.cols();
    Result fit;
    fit.beta = c_factor.solve(xt_vinv_y);
    fit.beta_cov = c_factor.solve(Eigen::MatrixXd::Identity(p, p));
    fit.sigma_e2 = sigma_e2;
    // V is the covariance of y in the data's units, so (X'V^-1 X)^-1 already is the
    // covariance of the estimates; scaling it by sigma_e2 again would count the
    // residual variance twice.
    fit.se_beta = Eigen::VectorXd::Constant(p, std::numeric_limits<double>::quiet_NaN());
    // Rounding can leave a tiny negative diagonal: -1e-18 becomes a standard error of 0 instead of
    // the NaN its root would give. A NaN diagonal stays NaN, because std::max returns its first
    // argument when the comparison is false.
    for (Eigen::Index j = 0; j < p; ++j) fit.se_beta(j) = std::sqrt(std::max(fit.beta_cov(j, j), 0.0));
    return fit;
}

}  // namespace

Result fit_dense_gls_fixed_effects(const Eigen::MatrixXd& V, const Eigen::Ref<const Eigen::MatrixXd>& X,
                                   const Eigen::Ref<const Eigen::MatrixXd>& y, double sigma_e2) {
    if (V.rows() != V.cols()) throw std::runtime_error("fit_dense_gls_fixed_effects: V must be square");
    check_gls_inputs(V.rows(), X, y);
    // The shared check never sees V, so V is scanned here, after the cheap size tests.
    if (!V.allFinite()) throw std::runtime_error("fit_dense_gls_fixed_effects: V, X and y must be finite");

    Eigen::LDLT<Eigen::MatrixXd> v_factor;
    double jitter = 0.0;
    if (!ldlt_with_jitter(V, v_factor, jitter)) {
        throw std::runtime_error("fit_dense_gls_fixed_effects: V factorization failed");
    }
    return gls_from_solved(X, v_factor.solve(X), v_factor.solve(y.col(0)), sigma_e2);
}

Result fit_dense_gls_fixed_effects(const Eigen::LLT<Eigen::MatrixXd>& cholV,
                                   const Eigen::Ref<const Eigen::MatrixXd>& X,
                                   const Eigen::Ref<const Eigen::MatrixXd>& y, double sigma_e2) {
    const Eigen::MatrixXd& factor = cholV.matrixLLT();
    if (cholV.info() != Eigen::Success || factor.rows() != factor.cols())
        throw std::runtime_error("fit_dense_gls_fixed_effects: V factorization failed");
    check_gls_inputs(factor.rows(), X, y);
    const Eigen::Index p = X.cols();
    // With p = 2, columns 0 and 1 hold X and column 2 holds y.
    Eigen::MatrixXd solved(X.rows(), p + 1);  // V^-1 [X y] in one block solve
    solved.leftCols(p) = X;
    solved.col(p) = y.col(0);
    // Overwrites the copy only; X itself is still needed for the products with X'.
    cholesky_solve_in_place(factor, solved);
    return gls_from_solved(X, solved.leftCols(p), solved.col(p), sigma_e2);
}

}  // namespace quennix
