#pragma once
// Small deterministic matrices for the numerics tests.
#include <Eigen/Dense>

#include <cstdint>
#include <initializer_list>
#include <random>

#include "numerics/linear_operator.h"

namespace quennix {

namespace fixtures {

// A vector and a 2 x 2 matrix written out (rows first).
inline Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

inline Eigen::MatrixXd mat2(double a, double b, double c, double d) {
    Eigen::MatrixXd m(2, 2);
    m << a, b, c, d;
    return m;
}

// Entries uniform in [-1, 1), from a fixed stream (not a std distribution).
inline Eigen::MatrixXd uniform_matrix(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd m(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i)
            m(i, j) = 2.0 * (static_cast<double>(gen() >> 11) / 9007199254740992.0) - 1.0;
    return m;
}

// A well-conditioned SPD matrix: G G' / n + shift I.
inline Eigen::MatrixXd spd_matrix(Eigen::Index n, std::uint64_t seed, double shift = 0.5) {
    const Eigen::MatrixXd G = uniform_matrix(n, n, seed);
    Eigen::MatrixXd S = G * G.transpose() / static_cast<double>(n);
    S.diagonal().array() += shift;
    return S;
}

// A dense matrix as a vector operator that counts its calls.
struct CountingOperator {
    Eigen::MatrixXd A;
    int calls = 0;
    VectorOperator op() {
        return [this](const Eigen::VectorXd& v, Eigen::VectorXd& out) {
            ++calls;
            out = A * v;
        };
    }
};

}  // namespace fixtures

}  // namespace quennix
