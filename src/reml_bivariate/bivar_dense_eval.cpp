// The full dense two-trait likelihood: V (2n x 2n) formed and factored by
// LAPACK, its inverse formed in the factor's storage and turned into P in
// place. dV_k = dG_k (x) A + dR_k (x) I is never formed: dV_k Py and
// tr(P dV_k) are taken block by block from A, so one evaluation holds V's
// storage, A in double and a few 2n-long columns.
#include <cmath>

#include "numerics/dense_cholesky.h"
#include "reml_bivariate/bivar_reml.h"

namespace quennix {

namespace {

// dG_k and dR_k: derivatives of G0 and R0 with respect to theta_k.
void derivative_blocks(const UnpackedParams& u, Eigen::Matrix2d dG[6], Eigen::Matrix2d dR[6]) {
    const Eigen::Matrix2d E11 = (Eigen::Matrix2d() << 1, 0, 0, 0).finished();
    const Eigen::Matrix2d E22 = (Eigen::Matrix2d() << 0, 0, 0, 1).finished();
    const Eigen::Matrix2d E12 = (Eigen::Matrix2d() << 0, 1, 1, 0).finished();
    for (int k = 0; k < 6; ++k) dG[k] = dR[k] = Eigen::Matrix2d::Zero();
    dG[0] = u.vg1 * E11 + 0.5 * u.covg * E12;
    dG[1] = u.vg2 * E22 + 0.5 * u.covg * E12;
    dG[2] = (1.0 - u.rG * u.rG) * std::sqrt(std::max(u.vg1 * u.vg2, 1e-30)) * E12;
    dR[3] = u.ve1 * E11 + 0.5 * u.cove * E12;
    dR[4] = u.ve2 * E22 + 0.5 * u.cove * E12;
    dR[5] = (1.0 - u.rE * u.rE) * std::sqrt(std::max(u.ve1 * u.ve2, 1e-30)) * E12;
}

// The lower triangle of V = G0 (x) A + R0 (x) I + jitter I.
void fill_covariance(Eigen::MatrixXd& V, const Eigen::MatrixXd& A, const UnpackedParams& u, double jitter) {
    const Eigen::Index n = A.rows();
    V.resize(2 * n, 2 * n);
    V.topLeftCorner(n, n).triangularView<Eigen::Lower>() = u.vg1 * A;
    V.bottomRightCorner(n, n).triangularView<Eigen::Lower>() = u.vg2 * A;
    V.bottomLeftCorner(n, n) = u.covg * A;
    V.topLeftCorner(n, n).diagonal().array() += u.ve1 + jitter;
    V.bottomRightCorner(n, n).diagonal().array() += u.ve2 + jitter;
    V.bottomLeftCorner(n, n).diagonal().array() += u.cove;
}

// Factors V (lower triangle), retrying with the jitters 1e-9 .. 1e-3 on the
// diagonal. False when every attempt fails.
bool factor_with_jitter(Eigen::MatrixXd& V, const Eigen::MatrixXd& A, const UnpackedParams& u, bool use_llt,
                        Eigen::LDLT<Eigen::MatrixXd>& ldlt, double& logdet) {
    double jitter = 0.0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (attempt > 0) jitter = attempt == 1 ? 1e-9 : jitter * 10.0;
        fill_covariance(V, A, u, jitter);
        if (use_llt) {
            if (cholesky_lower_in_place(V)) {
                logdet = cholesky_logdet(V);
                return true;
            }
            continue;
        }
        ldlt.compute(V);  // reads the lower triangle
        // A non-positive pivot means V is not a covariance matrix: no logL from |D|.
        if (ldlt.info() == Eigen::Success && ldlt.vectorD().minCoeff() > 0.0 && ldlt.vectorD().allFinite()) {
            logdet = ldlt.vectorD().array().log().sum();
            return true;
        }
    }
    return false;
}

}  // namespace

BivarREML::BivarDenseEval BivarREML::eval_full_dense_theta(const Eigen::VectorXd& theta, bool with_derivatives,
                                                           bool use_llt) const {
    return evaluate_dense(theta, y_, with_derivatives, use_llt);
}

BivarREML::BivarDenseEval BivarREML::evaluate_dense(const Eigen::VectorXd& theta, const Eigen::VectorXd& y,
                                                    bool with_derivatives, bool use_llt) const {
    BivarDenseEval out;
    if (theta.size() < 6 || !theta.allFinite()) return out;
    const UnpackedParams u = unpack(theta);
    const Eigen::Index n = n_, p = X_.cols();
    const Eigen::MatrixXd Ad_copy = A_is_float_ ? relationship_as_double() : Eigen::MatrixXd();
    const Eigen::MatrixXd& Ad = A_is_float_ ? Ad_copy : A_;

    Eigen::MatrixXd V;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    double logdetV = 0.0;
    if (!factor_with_jitter(V, Ad, u, use_llt, ldlt, logdetV)) return out;

    // V^-1 [X y] by solves: enough for logL, and for W = V^-1 X below.
    Eigen::MatrixXd Vinv_Xy(2 * n, p + 1);
    Vinv_Xy << X_, y;
    if (use_llt) {
        cholesky_solve_in_place(V, Vinv_Xy);
    } else {
        Vinv_Xy = ldlt.solve(Vinv_Xy);
    }
    const Eigen::MatrixXd W = Vinv_Xy.leftCols(p);
    Eigen::MatrixXd M = X_.transpose() * W;
    M = 0.5 * (M + M.transpose()).eval();
    M.diagonal().array() += 1e-10;
    Eigen::LDLT<Eigen::MatrixXd> mfac(M);
    if (mfac.info() != Eigen::Success || !(mfac.vectorD().minCoeff() > 0.0)) {
        M.diagonal().array() += 1e-8;
        mfac.compute(M);
        if (mfac.info() != Eigen::Success || !(mfac.vectorD().minCoeff() > 0.0)) return out;
    }
    const double logdetM = p > 0 ? mfac.vectorD().array().log().sum() : 0.0;
    const Eigen::VectorXd Vinv_y = Vinv_Xy.col(p);
    const Eigen::VectorXd Xt_Vinv_y = X_.transpose() * Vinv_y;
    const Eigen::VectorXd beta = mfac.solve(Xt_Vinv_y);
    const Eigen::VectorXd Py = Vinv_y - W * beta;
    const double yPy = y.dot(Py);
    out.logL = -0.5 * (logdetV + logdetM + yPy);
    if (!std::isfinite(out.logL)) {
        out.logL = -std::numeric_limits<double>::infinity();
        return out;
    }
    if (!with_derivatives) {
        out.ok = true;
        return out;
    }

    // P = V^-1 - W M^-1 W' in V's storage.
    Eigen::MatrixXd& P = V;
    if (use_llt) {
        if (!cholesky_inverse_in_place(P)) return BivarDenseEval{};
    } else {
        P = ldlt.solve(Eigen::MatrixXd::Identity(2 * n, 2 * n));
    }
    const Eigen::MatrixXd CWt = mfac.solve(W.transpose());
    P.noalias() -= W * CWt;

    // Py as n x 2 (one column per trait), and A times it.
    const Eigen::Map<const Eigen::MatrixXd> Y(Py.data(), n, 2);
    const Eigen::MatrixXd AY = Ad * Y;
    // sum(P_ab o A) and tr(P_ab) for the blocks 11, 22 and 21.
    double PA[2][2], trP[2][2];
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b <= a; ++b) {
            const auto block = P.block(a * n, b * n, n, n);
            PA[a][b] = PA[b][a] = block.cwiseProduct(Ad).sum();
            trP[a][b] = trP[b][a] = block.diagonal().sum();
        }
    }
    Eigen::Matrix2d dG[6], dR[6];
    derivative_blocks(u, dG, dR);
    Eigen::MatrixXd Uk(2 * n, 6);
    for (int k = 0; k < 6; ++k) {
        Eigen::Map<Eigen::MatrixXd> uk(Uk.col(k).data(), n, 2);
        uk.noalias() = AY * dG[k] + Y * dR[k];
        double trace = 0.0;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) trace += dG[k](a, b) * PA[a][b] + dR[k](a, b) * trP[a][b];
        out.score[k] = 0.5 * (Py.dot(Uk.col(k)) - trace);
    }
    const Eigen::MatrixXd PU = P.selfadjointView<Eigen::Lower>() * Uk;
    for (int k = 0; k < 6; ++k)
        for (int l = k; l < 6; ++l) out.AI(k, l) = out.AI(l, k) = 0.5 * Uk.col(k).dot(PU.col(l));
    out.ok = true;
    return out;
}

}  // namespace quennix
