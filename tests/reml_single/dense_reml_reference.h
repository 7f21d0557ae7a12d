#pragma once
// Textbook dense REML for y = Xb + a + e, V = sa2 K + se2 I, written out with
// explicit inverses on small n: the independent reference of the methods'
// log-likelihood, score, average information and diag(P), and of the
// Monte-Carlo error that stochastic traces leave in the estimates. (The REML
// optimum itself is remltest::profile_reml_optimum.)
#include <Eigen/Dense>

#include <cmath>

namespace quennix {

namespace reference {

struct DenseReml {
    double logL = 0.0;      // -(log|V| + log|X'V^-1X| + y'Py) / 2, no constant
    Eigen::Vector2d score;  // (y'PKPy - tr(PK), y'PPy - tr(P)) / 2
    Eigen::Matrix2d AI;     // [y'PKPKPy, y'PKPPy; y'PPKPy, y'PPPy] / 2
    Eigen::MatrixXd P;
    Eigen::MatrixXd Vinv;
    Eigen::VectorXd diagP;
};

// `ridge` is added to the diagonal of X'V^-1X (the spectral methods carry 1e-8 there).
inline DenseReml dense_reml(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                            double sa2, double se2, double ridge = 0.0) {
    const Eigen::Index n = K.rows();
    const Eigen::MatrixXd V = sa2 * K + se2 * Eigen::MatrixXd::Identity(n, n);
    const Eigen::LLT<Eigen::MatrixXd> llt(V);
    DenseReml r;
    r.Vinv = llt.solve(Eigen::MatrixXd::Identity(n, n));
    Eigen::MatrixXd S = X.transpose() * r.Vinv * X;
    S.diagonal().array() += ridge;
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
    r.diagP = r.P.diagonal();
    return r;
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
