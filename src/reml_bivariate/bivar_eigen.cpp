// The two-trait REML on the eigendecomposition A = U L U': rotating both traits
// and designs by U' turns V into n independent 2 x 2 blocks l_i G0 + R0, so an
// iteration costs O(n p^2) after one dsyevd of A.
#include <cmath>

#include "numerics/symmetric_eigen.h"
#include "reml_bivariate/bivar_reml.h"
#include "reml_bivariate/detail/bivar_fit.h"

namespace quennix {

struct BivarREML::Rotated {
    Eigen::VectorXd l;         // eigenvalues of A, ascending
    Eigen::MatrixXd X1, X2;    // U' X1, U' X2
    Eigen::VectorXd y1, y2;    // U' y1, U' y2
};

namespace {

// Per record i, the 2 x 2 symmetric matrices (a, b, c) = [[a, b], [b, c]] as three columns.
struct Blocks2 {
    Eigen::ArrayXd a, b, c;
};

// M_k, the derivative of l G0 + R0 for theta_k, as (a, b, c) at record i.
void derivative_of_block(int k, const UnpackedParams& u, double l, double& a, double& b, double& c) {
    a = b = c = 0.0;
    switch (k) {
        case 0: a = l * u.vg1; b = l * 0.5 * u.covg; break;
        case 1: c = l * u.vg2; b = l * 0.5 * u.covg; break;
        case 2: b = l * (1.0 - u.rG * u.rG) * std::sqrt(std::max(u.vg1 * u.vg2, 1e-30)); break;
        case 3: a = u.ve1; b = 0.5 * u.cove; break;
        case 4: c = u.ve2; b = 0.5 * u.cove; break;
        default: b = (1.0 - u.rE * u.rE) * std::sqrt(std::max(u.ve1 * u.ve2, 1e-30)); break;
    }
}

}  // namespace

BivarREML::Rotated BivarREML::rotate(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2) const {
    Eigen::MatrixXd U = relationship_as_double();
    Rotated r;
    if (!symmetric_eigen_dc(U, r.l)) throw std::runtime_error("Eigen decomposition of A failed.");
    r.X1 = U.transpose() * X1_;
    r.X2 = U.transpose() * X2_;
    r.y1 = U.transpose() * y1;
    r.y2 = U.transpose() * y2;
    return r;
}

BivarREML::BivarDenseEval BivarREML::eval_eigen_theta(const Eigen::VectorXd& theta, bool with_derivatives) const {
    return evaluate_rotated(rotate(y1_, y2_), theta, with_derivatives);
}

BivarREML::BivarDenseEval BivarREML::evaluate_rotated(const Rotated& r, const Eigen::VectorXd& theta,
                                                      bool with_derivatives) const {
    BivarDenseEval out;
    if (theta.size() < 6 || !theta.allFinite()) return out;
    const UnpackedParams u = unpack(theta);
    Eigen::Matrix2d G = u.G0, R = u.R0;
    ensurePD(G);
    ensurePD(R);
    const Eigen::Index n = r.l.size(), p1 = r.X1.cols(), p2 = r.X2.cols(), p = p1 + p2;

    // V_i^-1 and log|V_i|; a block that is not positive definite fails the evaluation.
    Blocks2 vi{Eigen::ArrayXd(n), Eigen::ArrayXd(n), Eigen::ArrayXd(n)};
    double logdetV = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        double a = r.l[i] * G(0, 0) + R(0, 0), b = r.l[i] * G(0, 1) + R(0, 1), c = r.l[i] * G(1, 1) + R(1, 1);
        double det = a * c - b * b;
        if (!(a > 0.0 && det > 0.0)) {
            a += 1e-8;
            c += 1e-8;
            det = a * c - b * b;
            if (!(a > 0.0 && det > 0.0)) return out;
        }
        vi.a[i] = c / det;
        vi.b[i] = -b / det;
        vi.c[i] = a / det;
        logdetV += std::log(det);
    }
    // C = sum X_i' V_i^-1 X_i and b = sum X_i' V_i^-1 y_i.
    Eigen::MatrixXd C(p, p);
    C.topLeftCorner(p1, p1) = r.X1.transpose() * vi.a.matrix().asDiagonal() * r.X1;
    C.topRightCorner(p1, p2) = r.X1.transpose() * vi.b.matrix().asDiagonal() * r.X2;
    C.bottomLeftCorner(p2, p1) = C.topRightCorner(p1, p2).transpose();
    C.bottomRightCorner(p2, p2) = r.X2.transpose() * vi.c.matrix().asDiagonal() * r.X2;
    const Eigen::ArrayXd w1 = vi.a * r.y1.array() + vi.b * r.y2.array();
    const Eigen::ArrayXd w2 = vi.b * r.y1.array() + vi.c * r.y2.array();
    Eigen::VectorXd rhs(p);
    rhs << r.X1.transpose() * w1.matrix(), r.X2.transpose() * w2.matrix();
    Eigen::MatrixXd M = C;
    M.diagonal().array() += 1e-12;
    Eigen::LDLT<Eigen::MatrixXd> mfac(M);
    if (mfac.info() != Eigen::Success || !(mfac.vectorD().minCoeff() > 0.0)) {
        M.diagonal().array() += 1e-8;
        mfac.compute(M);
        if (mfac.info() != Eigen::Success || !(mfac.vectorD().minCoeff() > 0.0)) return out;
    }
    const Eigen::VectorXd beta = mfac.solve(rhs);
    const Eigen::ArrayXd r1 = r.y1.array() - (r.X1 * beta.head(p1)).array();
    const Eigen::ArrayXd r2 = r.y2.array() - (r.X2 * beta.tail(p2)).array();
    // q = V^-1 (y - X beta) = P y in the rotated frame.
    const Eigen::ArrayXd q1 = vi.a * r1 + vi.b * r2, q2 = vi.b * r1 + vi.c * r2;
    const double Q = (r1 * q1 + r2 * q2).sum();
    const double logdetM = p > 0 ? mfac.vectorD().array().log().sum() : 0.0;
    out.logL = -0.5 * (logdetV + logdetM + Q);
    if (!std::isfinite(out.logL)) {
        out.logL = -std::numeric_limits<double>::infinity();
        return out;
    }
    if (!with_derivatives) {
        out.ok = true;
        return out;
    }

    // Diagonal blocks of P: P_i = V_i^-1 - V_i^-1 K_i V_i^-1 with K_i = X_i M^-1 X_i'.
    const Eigen::MatrixXd Minv = mfac.solve(Eigen::MatrixXd::Identity(p, p));
    const Eigen::ArrayXd k11 = (r.X1 * Minv.topLeftCorner(p1, p1)).cwiseProduct(r.X1).rowwise().sum().array();
    const Eigen::ArrayXd k12 = (r.X1 * Minv.topRightCorner(p1, p2)).cwiseProduct(r.X2).rowwise().sum().array();
    const Eigen::ArrayXd k22 = (r.X2 * Minv.bottomRightCorner(p2, p2)).cwiseProduct(r.X2).rowwise().sum().array();
    // V^-1 K V^-1 for symmetric 2 x 2 blocks.
    const Eigen::ArrayXd t11 = vi.a * k11 + vi.b * k12, t12 = vi.a * k12 + vi.b * k22;
    const Eigen::ArrayXd t21 = vi.b * k11 + vi.c * k12, t22 = vi.b * k12 + vi.c * k22;
    const Eigen::ArrayXd P11 = vi.a - (t11 * vi.a + t12 * vi.b);
    const Eigen::ArrayXd P12 = vi.b - (t11 * vi.b + t12 * vi.c);
    const Eigen::ArrayXd P22 = vi.c - (t21 * vi.b + t22 * vi.c);

    // z_k = D_k q per record, and P z_k = V^-1 z - V^-1 X M^-1 X' V^-1 z.
    Eigen::MatrixXd Z(2 * n, 6), PZ(2 * n, 6);
    for (int k = 0; k < 6; ++k) {
        Eigen::ArrayXd da(n), db(n), dc(n);
        for (Eigen::Index i = 0; i < n; ++i) derivative_of_block(k, u, r.l[i], da[i], db[i], dc[i]);
        const double trace = (P11 * da + 2.0 * P12 * db + P22 * dc).sum();
        const Eigen::ArrayXd z1 = da * q1 + db * q2, z2 = db * q1 + dc * q2;
        out.score[k] = -0.5 * (trace - (q1 * z1 + q2 * z2).sum());
        const Eigen::ArrayXd a1 = vi.a * z1 + vi.b * z2, a2 = vi.b * z1 + vi.c * z2;
        Eigen::VectorXd g(p);
        g << r.X1.transpose() * a1.matrix(), r.X2.transpose() * a2.matrix();
        const Eigen::VectorXd h = Minv * g;
        const Eigen::ArrayXd x1 = (r.X1 * h.head(p1)).array(), x2 = (r.X2 * h.tail(p2)).array();
        Z.col(k) << z1.matrix(), z2.matrix();
        PZ.col(k) << (a1 - (vi.a * x1 + vi.b * x2)).matrix(), (a2 - (vi.b * x1 + vi.c * x2)).matrix();
    }
    for (int k = 0; k < 6; ++k)
        for (int l = k; l < 6; ++l) out.AI(k, l) = out.AI(l, k) = 0.5 * Z.col(k).dot(PZ.col(l));
    out.ok = true;
    return out;
}

namespace {

// The eigen route's step: (AI + 1e-8 I)^-1 score clamped to [-1, 1] per
// element, halved (at most 20 times) until the blocks of the smallest
// eigenvalues of A stay positive definite; the new point is not evaluated.
RemlStepPhase eigen_step_phase(const Eigen::VectorXd& eigenvalues) {
    return [eigenvalues](const RemlIterationStart& it) {
        RemlStepOutcome out;
        out.sigma = it.sigma;
        out.logL = it.E.logL;
        Eigen::MatrixXd M = it.E.ai;
        M.diagonal().array() += 1e-8;
        const Eigen::VectorXd delta = M.ldlt().solve(it.E.score).cwiseMax(-1.0).cwiseMin(1.0);
        if (!delta.allFinite()) return out;
        const Eigen::Index checked = std::min<Eigen::Index>(eigenvalues.size(), 10);
        double f = 1.0;
        for (int t = 0; t <= 20; ++t, f *= 0.5) {
            const Eigen::VectorXd candidate = it.sigma + f * delta;
            const UnpackedParams u = BivarREML::unpack(candidate);
            bool feasible = true;
            for (Eigen::Index j = 0; j < checked && feasible; ++j) {
                const Eigen::Matrix2d B = eigenvalues[j] * u.G0 + u.R0;
                feasible = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(B, Eigen::EigenvaluesOnly).eigenvalues()[0] > 1e-12;
            }
            if (!feasible) continue;
            out.accepted = true;
            out.sigma = candidate;
            out.nr_frac = f;
            out.shown_step = f;
            // The logL of the new point is the next iteration's: the row shows the start's.
            out.recorded_dLogL = 0.0;
            return out;
        }
        return out;
    };
}

}  // namespace

BivarREMLResult BivarREML::fit_eigen() const {
    const detail::BivarUnits units = detail::bivar_units(y1_, y2_, X1_, X2_);
    const Rotated rotated = rotate(units.y1, units.y2);
    const RemlEvaluator evaluate = [this, &rotated](const Eigen::VectorXd& theta, bool want_ai, int) {
        const BivarDenseEval e = evaluate_rotated(rotated, theta, want_ai);
        RemlEvaluation r;
        r.ok = e.ok;
        r.logL = e.logL;
        if (want_ai) {
            r.score = e.score;
            r.ai = e.AI;
        }
        return r;
    };
    Logger* log = verbose_ ? logger_ : nullptr;
    if (log != nullptr) *log << "Using eigendecomposition acceleration (true O(n) implementation)\n";
    detail::BivarFitControl control;
    control.max_iter = max_iter_;
    control.tol = tol_;
    control.log = log;
    control.label = BIVAR_LABEL_EIGEN;
    control.delta_title = "ΔLogL";
    control.stop_on_rejected = true;
    control.rejected_warning = "Warning: Step-halving failed";
    return detail::run_bivar_fit(evaluate, initial_theta(units.y1, units.y2), eigen_step_phase(rotated.l), units,
                                 control);
}

}  // namespace quennix
