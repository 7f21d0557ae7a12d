#pragma once
// Two-trait test data drawn in the test: a genomic relationship matrix from
// random genotypes, designs, and y ~ N(X b, G0 (x) A + R0 (x) I); and the
// textbook REML of that model written out densely with Eigen's own
// factorisations, as the independent reference.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <random>

namespace quennix::bivar_test {

class Normal {
public:
    explicit Normal(std::uint64_t seed) : rng_(seed) {}
    double operator()() {
        // Box-Muller on two uniforms in (0, 1).
        const double u1 = (static_cast<double>(rng_() >> 11) + 0.5) / 9007199254740992.0;
        const double u2 = (static_cast<double>(rng_() >> 11) + 0.5) / 9007199254740992.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    double uniform() { return (static_cast<double>(rng_() >> 11) + 0.5) / 9007199254740992.0; }

private:
    std::mt19937_64 rng_;
};

struct TwoTraitData {
    Eigen::MatrixXd A;  // n x n, values exact in single precision
    Eigen::MatrixXd X1, X2;
    Eigen::VectorXd y1, y2;
};

inline Eigen::MatrixXd genomic_relationship(int n, int markers, Normal& rng) {
    Eigen::MatrixXd Z(n, markers);
    for (int j = 0; j < markers; ++j) {
        const double p = 0.1 + 0.8 * rng.uniform();
        for (int i = 0; i < n; ++i)
            Z(i, j) = ((rng.uniform() < p) + (rng.uniform() < p) - 2.0 * p) / std::sqrt(2.0 * p * (1.0 - p));
    }
    // Full-sib families of ten (relationship 0.5) plus a genomic term, so the
    // genetic and residual variances are well separated at a few hundred records.
    Eigen::MatrixXd A = 0.3 * Z * Z.transpose() / markers;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A(i, j) += i == j ? 0.7 : (i / 10 == j / 10 ? 0.5 : 0.0);
    // Rounded to single precision, so a float copy holds the same matrix.
    return A.cast<float>().cast<double>();
}

inline TwoTraitData simulate_two_traits(int n, const Eigen::Matrix2d& G0, const Eigen::Matrix2d& R0,
                                        std::uint64_t seed) {
    Normal rng(seed);
    TwoTraitData d;
    d.A = genomic_relationship(n, 2 * n, rng);
    d.X1 = Eigen::MatrixXd::Ones(n, 2);
    for (int i = 0; i < n; ++i) d.X1(i, 1) = rng();
    d.X2 = Eigen::MatrixXd::Ones(n, 1);
    Eigen::MatrixXd V(2 * n, 2 * n);
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            V.block(a * n, b * n, n, n) = G0(a, b) * d.A + R0(a, b) * Eigen::MatrixXd::Identity(n, n);
    const Eigen::MatrixXd L = V.llt().matrixL();
    Eigen::VectorXd z(2 * n);
    for (int i = 0; i < 2 * n; ++i) z[i] = rng();
    const Eigen::VectorXd e = L * z;
    d.y1 = 10.0 + 0.5 * d.X1.col(1).array() + e.head(n).array();
    d.y2 = -3.0 + e.tail(n).array();
    return d;
}

// theta -> natural parameters, written from the definition.
inline void natural(const Eigen::VectorXd& t, Eigen::Matrix2d& G0, Eigen::Matrix2d& R0) {
    const double vg1 = std::exp(t[0]), vg2 = std::exp(t[1]), ve1 = std::exp(t[3]), ve2 = std::exp(t[4]);
    const double cg = std::tanh(t[2]) * std::sqrt(vg1 * vg2), ce = std::tanh(t[5]) * std::sqrt(ve1 * ve2);
    G0 << vg1, cg, cg, vg2;
    R0 << ve1, ce, ce, ve2;
}

inline Eigen::MatrixXd kron_V(const Eigen::MatrixXd& A, const Eigen::VectorXd& theta) {
    Eigen::Matrix2d G0, R0;
    natural(theta, G0, R0);
    const Eigen::Index n = A.rows();
    Eigen::MatrixXd V(2 * n, 2 * n);
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
            V.block(a * n, b * n, n, n) = G0(a, b) * A + R0(a, b) * Eigen::MatrixXd::Identity(n, n);
    return V;
}

inline Eigen::MatrixXd block_design(const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2) {
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(X1.rows() + X2.rows(), X1.cols() + X2.cols());
    X.topLeftCorner(X1.rows(), X1.cols()) = X1;
    X.bottomRightCorner(X2.rows(), X2.cols()) = X2;
    return X;
}

struct Reference {
    double logL = 0;
    Eigen::MatrixXd P;
    Eigen::VectorXd Py;
};

// -0.5 (log|V| + log|X'V^-1X| + y'Py) with explicit inverses.
inline Reference reference_reml(const TwoTraitData& d, const Eigen::VectorXd& theta) {
    const Eigen::MatrixXd V = kron_V(d.A, theta);
    const Eigen::MatrixXd X = block_design(d.X1, d.X2);
    Eigen::VectorXd y(2 * d.y1.size());
    y << d.y1, d.y2;
    const Eigen::MatrixXd Vinv = V.inverse();
    const Eigen::MatrixXd S = X.transpose() * Vinv * X;
    Reference r;
    r.P = Vinv - Vinv * X * S.inverse() * X.transpose() * Vinv;
    r.Py = r.P * y;
    r.logL = -0.5 * (std::log(V.determinant()) + std::log(S.determinant()) + y.dot(r.Py));
    return r;
}

}  // namespace quennix::bivar_test
