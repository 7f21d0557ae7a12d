#pragma once
// Textbook dense REML for y = Xb + a + e, V = sa2 K + se2 I, written out with
// explicit inverses on small n: the independent reference of the matrix-free
// method's log-likelihood, score, average information and estimates.
#include <Eigen/Dense>

#include <cmath>

namespace quennix {

namespace reference {

struct DenseReml {
    double logL;            // -(log|V| + log|X'V^-1X| + y'Py) / 2, no constant
    Eigen::Vector2d score;  // (y'PKPy - tr(PK), y'PPy - tr(P)) / 2
    Eigen::Matrix2d AI;     // [y'PKPKPy, y'PKPPy; y'PPKPy, y'PPPy] / 2
    Eigen::MatrixXd P;
    Eigen::MatrixXd Vinv;
};

inline DenseReml dense_reml(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                            double sa2, double se2) {
    const Eigen::Index n = K.rows();
    const Eigen::MatrixXd V = sa2 * K + se2 * Eigen::MatrixXd::Identity(n, n);
    const Eigen::LLT<Eigen::MatrixXd> llt(V);
    DenseReml r;
    r.Vinv = llt.solve(Eigen::MatrixXd::Identity(n, n));
    const Eigen::MatrixXd S = X.transpose() * r.Vinv * X;
    r.P = r.Vinv - r.Vinv * X * S.inverse() * X.transpose() * r.Vinv;
    const double logdetV = 2.0 * llt.matrixLLT().diagonal().array().log().sum();
    const double logdetS = std::log(S.determinant());
    const Eigen::VectorXd Py = r.P * y;
    r.logL = -0.5 * (logdetV + logdetS + y.dot(Py));
    const Eigen::VectorXd KPy = K * Py;
    const Eigen::VectorXd PKPy = r.P * KPy;
    const Eigen::VectorXd PPy = r.P * Py;
    r.score << 0.5 * (Py.dot(KPy) - (r.P * K).trace()), 0.5 * (Py.dot(Py) - r.P.trace());
    r.AI << 0.5 * KPy.dot(PKPy), 0.5 * KPy.dot(PPy), 0.5 * KPy.dot(PPy), 0.5 * Py.dot(PPy);
    return r;
}

struct Estimates {
    double sa2, se2;
};

// The REML optimum by maximising the log-likelihood profiled over the total
// variance: with V = s2 H(h2), H = h2 K + (1 - h2) I, the profile at
// s2 = y'P_H y / (n - p) is a function of h2 alone, evaluated in K's
// eigenbasis and maximised by golden section.
inline Estimates dense_reml_optimum(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const double n = static_cast<double>(K.rows()), p = static_cast<double>(X.cols());
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(K);
    const Eigen::MatrixXd Xt = eig.eigenvectors().transpose() * X;
    const Eigen::VectorXd yt = eig.eigenvectors().transpose() * y;
    auto profile = [&](double h2, double& s2) {
        const Eigen::VectorXd w = (h2 * eig.eigenvalues().array() + (1.0 - h2)).inverse().matrix();
        const Eigen::MatrixXd C = Xt.transpose() * w.asDiagonal() * Xt;
        const Eigen::VectorXd c = Xt.transpose() * w.asDiagonal() * yt;
        const double yPy = yt.dot(w.asDiagonal() * yt) - c.dot(C.llt().solve(c));
        s2 = yPy / (n - p);
        return -0.5 * ((n - p) * std::log(s2) - w.array().log().sum() + std::log(C.determinant()));
    };
    double lo = 1e-6, hi = 1.0 - 1e-6, s2 = 0.0;
    const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
    double a = hi - golden * (hi - lo), b = lo + golden * (hi - lo);
    double fa = profile(a, s2), fb = profile(b, s2);
    while (hi - lo > 1e-12) {
        if (fa > fb) {
            hi = b;
            b = a;
            fb = fa;
            a = hi - golden * (hi - lo);
            fa = profile(a, s2);
        } else {
            lo = a;
            a = b;
            fa = fb;
            b = lo + golden * (hi - lo);
            fb = profile(b, s2);
        }
    }
    const double h2 = 0.5 * (lo + hi);
    profile(h2, s2);
    return {h2 * s2, (1.0 - h2) * s2};
}

// Standard deviation of the estimates that the stochastic traces cause. The
// score's traces tr(V^-1 K) and tr(V^-1) are estimated from m Rademacher
// probes; for symmetric A, B such an estimate has Cov(z'Az, z'Bz) =
// 2 sum_{i != j} A_ij B_ij per probe. An error e in the score moves the
// estimate by about AI^-1 e.
inline Eigen::Vector2d trace_monte_carlo_sd(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                            const Eigen::VectorXd& y, double sa2, double se2, int probes) {
    const DenseReml r = dense_reml(K, X, y, sa2, se2);
    Eigen::MatrixXd A = r.Vinv * K;
    A = (0.5 * (A + A.transpose())).eval();
    Eigen::MatrixXd B = r.Vinv;
    auto off_cov = [](const Eigen::MatrixXd& M1, const Eigen::MatrixXd& M2) {
        return 2.0 * (M1.cwiseProduct(M2).sum() - M1.diagonal().dot(M2.diagonal()));
    };
    Eigen::Matrix2d trace_cov;
    trace_cov << off_cov(A, A), off_cov(A, B), off_cov(A, B), off_cov(B, B);
    const Eigen::Matrix2d score_cov = 0.25 * trace_cov / static_cast<double>(probes);
    const Eigen::Matrix2d AI_inv = r.AI.inverse();
    return (AI_inv * score_cov * AI_inv.transpose()).diagonal().cwiseSqrt();
}

}  // namespace reference

}  // namespace quennix
