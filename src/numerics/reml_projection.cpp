/*
 * Applies the REML projection by triangular solves with two Cholesky factors. The constructor does
 * the work that depends only on V and X: it solves for V^-1 X and factors X' V^-1 X. Each apply
 * method then solves V against its input and subtracts the part that X accounts for, leaving the
 * members unchanged.
 */
#include "numerics/reml_projection.h"

#include <stdexcept>

#include "numerics/jitter.h"

namespace quennix {

namespace {
constexpr double XTVINVX_RIDGE = 1e-12;
}

POpChol::POpChol(const Eigen::LLT<Eigen::MatrixXd>* cholV_, const Eigen::MatrixXd& X_)
    : cholV(cholV_), X(&X_) {
    if (cholV == nullptr) throw std::invalid_argument("POpChol: no factor of V");
    if (cholV->rows() != X->rows()) throw std::invalid_argument("POpChol: V and X differ in rows");
    VinvX = *X;
    cholV->matrixL().solveInPlace(VinvX);
    // V = L L', so the solve with L has to come before the one with L'.
    cholV->matrixU().solveInPlace(VinvX);
    XtVinvX.noalias() = X->transpose() * VinvX;
    cholXtVinvX.compute(XtVinvX);
    // Eigen reports success on NaN input, so the factor itself is checked.
    if (!llt_factor_ok(cholXtVinvX)) {
        // The ridge goes into the stored matrix before refactoring, so XtVinvX and its factor
        // still agree.
        XtVinvX.diagonal().array() += XTVINVX_RIDGE;
        cholXtVinvX.compute(XtVinvX);
        if (!llt_factor_ok(cholXtVinvX)) throw std::runtime_error("POpChol: XtVinvX LLT failed");
    }
}

Eigen::VectorXd POpChol::apply(const Eigen::Ref<const Eigen::VectorXd>& y) const {
    Eigen::VectorXd a = cholV->solve(y);
    const Eigen::VectorXd b = X->transpose() * a;
    const Eigen::VectorXd c = cholXtVinvX.solve(b);
    // V^-1 is symmetric, so the stored V^-1 X also serves as the left factor of the correction.
    a.noalias() -= VinvX * c;
    return a;
}

Eigen::MatrixXd POpChol::apply_mat(const Eigen::Ref<const Eigen::MatrixXd>& Y) const {
    Eigen::MatrixXd A = cholV->solve(Y);
    const Eigen::MatrixXd B = X->transpose() * A;
    const Eigen::MatrixXd C = cholXtVinvX.solve(B);
    A.noalias() -= VinvX * C;
    return A;
}

void POpChol::apply_mat_inplace(const Eigen::Ref<const Eigen::MatrixXd>& Y, Eigen::MatrixXd& out,
                                Eigen::MatrixXd& W1, Eigen::MatrixXd& W2, Eigen::MatrixXd& W3) const {
    const Eigen::Index n = Y.rows(), k = Y.cols(), p = VinvX.cols();
    if (W1.rows() != n || W1.cols() != k) W1.resize(n, k);
    if (W2.rows() != p || W2.cols() != k) W2.resize(p, k);
    if (W3.rows() != p || W3.cols() != k) W3.resize(p, k);
    if (out.rows() != n || out.cols() != k) out.resize(n, k);
    W1 = Y;
    cholV->matrixL().solveInPlace(W1);
    cholV->matrixU().solveInPlace(W1);
    W2.noalias() = X->transpose() * W1;
    // Copied, because the caller gets both W2 and its solved form W3.
    W3 = W2;
    cholXtVinvX.matrixL().solveInPlace(W3);
    cholXtVinvX.matrixU().solveInPlace(W3);
    out = W1;
    out.noalias() -= VinvX * W3;
}

}  // namespace quennix
