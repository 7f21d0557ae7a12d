#pragma once
// Fixtures of the multi-component REML tests: simulated kernels and records.
// Their independent dense REML is the shared one of reml_reference.h.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "numerics/random_draws.h"
#include "test_util.h"

namespace quennix {

namespace multi_fixtures {

// A run log in a temporary folder whose text can be read back.
struct TempLog {
    testutil::TempDir dir;
    Logger log{dir.file("t.log")};
    std::string text() {
        log.stream.flush();
        return testutil::read_file(dir.file("t.log"));
    }
};

inline Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) out[i++] = x;
    return out;
}

// Kernels, design and response of one fit.
struct Problem {
    std::vector<Eigen::MatrixXd> kernels;
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

inline double uniform(std::mt19937_64& gen) { return uniform01_from_bits(gen()); }

// A genomic-like additive kernel from m random biallelic markers, standardised
// (VanRaden's first method), n x n.
inline Eigen::MatrixXd additive_kernel(int n, int m, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd Z(n, m);
    for (int j = 0; j < m; ++j) {
        const double p = 0.1 + 0.8 * uniform(gen);
        for (int i = 0; i < n; ++i) {
            int copies = 0;
            for (int a = 0; a < 2; ++a) copies += uniform(gen) < p ? 1 : 0;
            Z(i, j) = copies - 2.0 * p;
        }
    }
    const double scale = Z.squaredNorm() / n;
    return Z * Z.transpose() / scale;
}

// An additive kernel of full-sib families: records i of family i / family_size
// share parents whose m markers are drawn at random; each offspring takes one
// random allele from each parent. Standardised like additive_kernel, so sibs
// relate by about 0.5 and the kernel is far from the identity.
inline Eigen::MatrixXd family_kernel(int n, int family_size, int m, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd Z(n, m);
    for (int j = 0; j < m; ++j) {
        const double p = 0.1 + 0.8 * uniform(gen);
        int parents[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
            if (i % family_size == 0)
                for (int& allele : parents) allele = uniform(gen) < p ? 1 : 0;
            const int from_sire = parents[uniform(gen) < 0.5 ? 0 : 1];
            const int from_dam = parents[uniform(gen) < 0.5 ? 2 : 3];
            Z(i, j) = from_sire + from_dam - 2.0 * p;
        }
    }
    const double scale = Z.squaredNorm() / n;
    return Z * Z.transpose() / scale;
}

// 1 when two records share a group: records i and j are in group i % groups.
inline Eigen::MatrixXd group_kernel(int n, int groups) {
    Eigen::MatrixXd K(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) K(i, j) = (i % groups == j % groups) ? 1.0 : 0.0;
    return K;
}

// y = X b + sum_k sqrt(sigma_k) L_k u_k + sqrt(sigma_e) e with K_k = L_k L_k'.
inline Eigen::VectorXd simulate_y(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                  const Eigen::VectorXd& b, const Eigen::VectorXd& sigma, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    const Eigen::Index n = X.rows();
    auto draw = [&] {
        Eigen::VectorXd v(n);
        for (Eigen::Index i = 0; i < n; ++i) v[i] = normal.draw(gen);
        return v;
    };
    Eigen::VectorXd y = X * b;
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        Eigen::MatrixXd Kk = kernels[k];
        Kk.diagonal().array() += 1e-8;
        const Eigen::MatrixXd L = Kk.llt().matrixL();
        y += std::sqrt(sigma[static_cast<Eigen::Index>(k)]) * (L * draw());
    }
    y += std::sqrt(sigma[static_cast<Eigen::Index>(kernels.size())]) * draw();
    return y;
}

// An intercept and one covariate.
inline Eigen::MatrixXd design(int n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd X(n, 2);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = 1.0;
        X(i, 1) = 10.0 * uniform(gen);
    }
    return X;
}

// Full-sib families in pens that cross them: the family kernel (families of
// family_size over `markers` markers) and the pen kernel (`pens` pens), the
// design, and a response with fixed effects b and variances sigma, drawn from
// seeds seed, seed + 1 and seed + 2.
inline Problem families_in_pens(int n, int family_size, int markers, int pens, const Eigen::VectorXd& b,
                                const Eigen::VectorXd& sigma, std::uint64_t seed) {
    Problem q;
    q.kernels = {family_kernel(n, family_size, markers, seed), group_kernel(n, pens)};
    q.X = design(n, seed + 1);
    q.y = simulate_y(q.kernels, q.X, b, sigma, seed + 2);
    return q;
}

}  // namespace multi_fixtures

}  // namespace quennix
