#pragma once
// Textbook dense references for the breeding-value and reliability tests, on
// small problems: Henderson's mixed-model equations formed and inverted whole,
// and the GLS/BLUP formulas through V, each by a plain dense factorisation.
#include <Eigen/Dense>

#include <cstdint>
#include <random>
#include <vector>

namespace quennix {

namespace bluptest {

struct Blup {
    Eigen::VectorXd beta;
    Eigen::VectorXd u;          // one value per individual of K
    Eigen::MatrixXd c_inverse;  // inverse of the MME coefficient matrix (fixed effects first)
    double residual_ms = 0.0;   // SSE / max(m - p, 1) of y - Xb - Zu
};

// Z (m x n) with one 1 per record at its row of K.
inline Eigen::MatrixXd incidence(const std::vector<int>& idx, Eigen::Index n) {
    Eigen::MatrixXd Z = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(idx.size()), n);
    for (std::size_t r = 0; r < idx.size(); ++r) Z(static_cast<Eigen::Index>(r), idx[r]) = 1.0;
    return Z;
}

inline double residual_ms(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const Eigen::MatrixXd& Z,
                          const Eigen::VectorXd& beta, const Eigen::VectorXd& u) {
    const Eigen::VectorXd e = y - X * beta - Z * u;
    const Eigen::Index df = std::max<Eigen::Index>(X.rows() - X.cols(), 1);
    return e.squaredNorm() / static_cast<double>(df);
}

// Henderson: [X'X X'Z; Z'X Z'Z + lambda K^-1] [b; u] = [X'y; Z'y] (K invertible).
inline Blup henderson(const Eigen::MatrixXd& K, const std::vector<int>& idx, const Eigen::MatrixXd& X,
                      const Eigen::VectorXd& y, double h2) {
    const double lambda = (1.0 - h2) / h2;
    const Eigen::Index n = K.rows(), p = X.cols();
    const Eigen::MatrixXd Z = incidence(idx, n);
    Eigen::MatrixXd C(p + n, p + n);
    C << X.transpose() * X, X.transpose() * Z, Z.transpose() * X,
        Z.transpose() * Z + lambda * K.fullPivLu().inverse();
    Eigen::VectorXd rhs(p + n);
    rhs << X.transpose() * y, Z.transpose() * y;
    Blup b;
    b.c_inverse = C.fullPivLu().inverse();
    const Eigen::VectorXd sol = b.c_inverse * rhs;
    b.beta = sol.head(p);
    b.u = sol.tail(n);
    b.residual_ms = residual_ms(X, y, Z, b.beta, b.u);
    return b;
}

// GLS and BLUP through V = Z K Z' + lambda I (in sigma_a2 units): valid for a
// singular K too. b = (X'V^-1 X)^-1 X'V^-1 y, u = K Z' V^-1 (y - Xb).
inline Blup gls_blup(const Eigen::MatrixXd& K, const std::vector<int>& idx, const Eigen::MatrixXd& X,
                     const Eigen::VectorXd& y, double h2) {
    const double lambda = (1.0 - h2) / h2;
    const Eigen::MatrixXd Z = incidence(idx, K.rows());
    Eigen::MatrixXd V = Z * K * Z.transpose();
    V.diagonal().array() += lambda;
    const Eigen::MatrixXd Vinv = V.fullPivLu().inverse();
    const Eigen::MatrixXd xvx = X.transpose() * Vinv * X;
    Blup b;
    b.beta = xvx.fullPivLu().solve(X.transpose() * Vinv * y);
    b.u = K * Z.transpose() * Vinv * (y - X * b.beta);
    b.c_inverse = (lambda * xvx).inverse();  // the fixed-effect block only
    b.residual_ms = residual_ms(X, y, Z, b.beta, b.u);
    return b;
}

// V = sigma_a2 Z K Z' + sigma_e2 I of the records.
inline Eigen::MatrixXd record_covariance(const Eigen::MatrixXd& K, const std::vector<int>& idx, double sigma_a2,
                                         double sigma_e2) {
    const Eigen::MatrixXd Z = incidence(idx, K.rows());
    Eigen::MatrixXd V = sigma_a2 * Z * K * Z.transpose();
    V.diagonal().array() += sigma_e2;
    return V;
}

// (X'V^-1 X)^-1: the covariance of the GLS fixed effects at these variances.
inline Eigen::MatrixXd gls_covariance(const Eigen::MatrixXd& K, const std::vector<int>& idx, const Eigen::MatrixXd& X,
                                      double sigma_a2, double sigma_e2) {
    const Eigen::MatrixXd Vinv = record_covariance(K, idx, sigma_a2, sigma_e2).fullPivLu().inverse();
    return (X.transpose() * Vinv * X).fullPivLu().inverse();
}

// The REML residual variance at a fixed h2: sigma2 = y'P0 y / (m - p) with
// V0 = h2 Z K Z' + (1 - h2) I and P0 = V0^-1 - V0^-1 X (X'V0^-1 X)^-1 X'V0^-1
// formed whole; sigma_e2 = (1 - h2) sigma2.
inline double reml_residual_at_h2(const Eigen::MatrixXd& K, const std::vector<int>& idx, const Eigen::MatrixXd& X,
                                  const Eigen::VectorXd& y, double h2) {
    const Eigen::MatrixXd V0inv = record_covariance(K, idx, h2, 1.0 - h2).fullPivLu().inverse();
    const Eigen::MatrixXd P0 =
        V0inv - V0inv * X * (X.transpose() * V0inv * X).fullPivLu().inverse() * X.transpose() * V0inv;
    const double sigma2 = y.dot(P0 * y) / static_cast<double>(X.rows() - X.cols());
    return (1.0 - h2) * sigma2;
}

// A shuffled choice of `count` distinct rows of 0..n-1.
inline std::vector<int> shuffled_rows(int n, int count, std::uint64_t seed) {
    std::vector<int> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = i;
    std::mt19937_64 gen(seed);
    for (int i = n - 1; i > 0; --i) std::swap(rows[static_cast<std::size_t>(i)], rows[gen() % (i + 1)]);
    rows.resize(static_cast<std::size_t>(count));
    return rows;
}

}  // namespace bluptest

}  // namespace quennix
