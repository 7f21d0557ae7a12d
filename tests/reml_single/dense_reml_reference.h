#pragma once
// Textbook dense REML for small cases, the independent reference of the
// single-trait REML tests: V = a K + e I formed explicitly, P by dense
// inverses, and an optimiser of its own (golden section on the profile
// likelihood of h2), sharing no code with the methods under test.
#include <Eigen/Dense>

#include <cmath>

namespace quennix {

namespace reference {

struct DenseReml {
    double logL = 0.0;
    Eigen::Vector2d score;
    Eigen::Matrix2d AI;
    Eigen::VectorXd diagP;
};

// REML log-likelihood without its constant term, with `ridge` added to the
// diagonal of X'V^-1X (the methods carry a 1e-8 ridge there).
inline DenseReml dense_reml(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                            double a, double e, double ridge = 1e-8) {
    const Eigen::Index n = y.size();
    const Eigen::MatrixXd V = a * K + e * Eigen::MatrixXd::Identity(n, n);
    const Eigen::MatrixXd Vinv = V.inverse();
    Eigen::MatrixXd C = X.transpose() * Vinv * X;
    C.diagonal().array() += ridge;
    const Eigen::MatrixXd Cinv = C.inverse();
    const Eigen::MatrixXd P = Vinv - Vinv * X * Cinv * X.transpose() * Vinv;
    const Eigen::VectorXd Py = P * y;
    DenseReml r;
    r.logL = -0.5 * (std::log(V.determinant()) + std::log(C.determinant()) + y.dot(Py));
    r.score << 0.5 * (Py.dot(K * Py) - (P * K).trace()), 0.5 * (Py.dot(Py) - P.trace());
    const Eigen::VectorXd KPy = K * Py;
    r.AI << 0.5 * KPy.dot(P * KPy), 0.5 * KPy.dot(P * Py), 0.5 * KPy.dot(P * Py), 0.5 * Py.dot(P * Py);
    r.diagP = P.diagonal();
    return r;
}

// Profile REML of h2 (no ridge): V = s H with H = h2 K + (1 - h2) I and s
// profiled out as y'P_H y / (n - p).
inline double profile_logL(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double h2,
                           double& scale) {
    const Eigen::Index n = y.size(), p = X.cols();
    const Eigen::MatrixXd H = h2 * K + (1.0 - h2) * Eigen::MatrixXd::Identity(n, n);
    const Eigen::LLT<Eigen::MatrixXd> llt(H);
    const Eigen::MatrixXd HiX = llt.solve(X);
    const Eigen::MatrixXd C = X.transpose() * HiX;
    const Eigen::VectorXd Hiy = llt.solve(y);
    const Eigen::VectorXd Py = Hiy - HiX * C.ldlt().solve(X.transpose() * Hiy);
    const double df = static_cast<double>(n - p);
    scale = y.dot(Py) / df;
    double logdet_H = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) logdet_H += 2.0 * std::log(llt.matrixL()(i, i));
    const double logdet_C = std::log(C.determinant());
    return -0.5 * (logdet_H + logdet_C + df * std::log(scale) + df);
}

// Maximises the profile over h2 in (0, 1) by golden section; returns
// (sigma_a2, sigma_e2).
inline Eigen::Vector2d optimise_reml(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double lo = 1e-6, hi = 1.0 - 1e-6, s = 0.0;
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
    double f1 = profile_logL(K, X, y, x1, s), f2 = profile_logL(K, X, y, x2, s);
    for (int it = 0; it < 200 && hi - lo > 1e-13; ++it) {
        if (f1 < f2) {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + g * (hi - lo);
            f2 = profile_logL(K, X, y, x2, s);
        } else {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - g * (hi - lo);
            f1 = profile_logL(K, X, y, x1, s);
        }
    }
    const double h2 = 0.5 * (lo + hi);
    profile_logL(K, X, y, h2, s);
    return Eigen::Vector2d(h2 * s, (1.0 - h2) * s);
}

}  // namespace reference

}  // namespace quennix
