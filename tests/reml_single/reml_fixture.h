#pragma once
// Small simulated data sets for the dense single-trait REML tests: a genomic-like
// relationship matrix, a fixed-effect design and a response drawn from the model
// y = Xb + a + e, Var(a) = sigma_a2 K, Var(e) = sigma_e2 I; and writers of the
// input files (binary kinship pair, phenotype table) done byte by byte here.
#include <Eigen/Dense>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/random_draws.h"

namespace quennix {

namespace remltest {

struct RemlData {
    Eigen::MatrixXd K;  // n x n, symmetric positive definite, mean diagonal about 1
    Eigen::MatrixXd X;  // n x p: intercept, then one standard-normal covariate per extra column
    Eigen::VectorXd y;
    std::vector<std::string> ids;
};

// K = Z Z' / m + 0.05 I from m standardised 0/1/2 markers; y from the model.
inline RemlData simulate(int n, int p, double sigma_a2, double sigma_e2, std::uint64_t seed, int markers = 0) {
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    const int m = markers > 0 ? markers : 2 * n;
    Eigen::MatrixXd Z(n, m);
    for (int j = 0; j < m; ++j) {
        const double freq = 0.1 + 0.8 * uniform01_from_bits(gen());
        for (int i = 0; i < n; ++i) {
            int g = 0;
            for (int a = 0; a < 2; ++a) g += uniform01_from_bits(gen()) < freq ? 1 : 0;
            Z(i, j) = (g - 2.0 * freq) / std::sqrt(2.0 * freq * (1.0 - freq));
        }
    }
    RemlData d;
    d.K = Z * Z.transpose() / m;
    d.K.diagonal().array() += 0.05;
    d.X = Eigen::MatrixXd::Ones(n, p);
    for (int c = 1; c < p; ++c)
        for (int i = 0; i < n; ++i) d.X(i, c) = normal.draw(gen);
    Eigen::VectorXd b(p);
    for (int c = 0; c < p; ++c) b(c) = 1.0 + c;
    const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(d.K).matrixL();
    Eigen::VectorXd u(n), e(n);
    for (int i = 0; i < n; ++i) u(i) = normal.draw(gen);
    for (int i = 0; i < n; ++i) e(i) = normal.draw(gen);
    d.y = d.X * b + std::sqrt(sigma_a2) * (L * u) + std::sqrt(sigma_e2) * e;
    for (int i = 0; i < n; ++i) d.ids.push_back("id" + std::to_string(i + 1));
    return d;
}

// base.bin (lower triangle row by row, float32) and base.id.
inline void write_kinship_pair(const std::string& base, const Eigen::MatrixXd& K, const std::vector<std::string>& ids) {
    std::ofstream bin(base + ".bin", std::ios::binary), id(base + ".id");
    for (Eigen::Index i = 0; i < K.rows(); ++i)
        for (Eigen::Index j = 0; j <= i; ++j) {
            const float v = static_cast<float>(K(i, j));
            char bytes[4];
            std::memcpy(bytes, &v, 4);
            bin.write(bytes, 4);
        }
    for (const auto& s : ids) id << s << "\n";
    if (!bin || !id) throw std::runtime_error("cannot write " + base);
}

// A header line, then ID, the trait and the covariate columns 2.. of X (17 significant digits).
inline void write_phenotypes(const std::string& path, const RemlData& d) {
    std::ofstream out(path);
    out.precision(17);
    out << "ID\ttrait";
    for (Eigen::Index c = 1; c < d.X.cols(); ++c) out << "\tx" << c;
    out << "\n";
    for (Eigen::Index i = 0; i < d.y.size(); ++i) {
        out << d.ids[static_cast<std::size_t>(i)] << "\t" << d.y(i);
        for (Eigen::Index c = 1; c < d.X.cols(); ++c) out << "\t" << d.X(i, c);
        out << "\n";
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace remltest

}  // namespace quennix
