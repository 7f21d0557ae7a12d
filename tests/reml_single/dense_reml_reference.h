#pragma once
// Textbook dense REML quantities for small cases: V = a K + e I formed
// explicitly and P by dense inverses, giving the log-likelihood with the
// methods' ridge on X'V^-1X, the score, the AI matrix and diag(P) that the
// spectral methods compute in their own bases. (The optimum itself is
// remltest::profile_reml_optimum.)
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

}  // namespace reference

}  // namespace quennix
