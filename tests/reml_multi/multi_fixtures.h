#pragma once
// Fixtures of the multi-component REML tests: simulated kernels and records,
// and an independent dense REML written from the textbook formulas with
// Eigen's own factorisations (never the LAPACK path under test).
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

inline Eigen::MatrixXd dense_V(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& sigma) {
    const Eigen::Index n = kernels.front().rows();
    Eigen::MatrixXd V = sigma[static_cast<Eigen::Index>(kernels.size())] * Eigen::MatrixXd::Identity(n, n);
    for (std::size_t k = 0; k < kernels.size(); ++k) V += sigma[static_cast<Eigen::Index>(k)] * kernels[k];
    return V;
}

// P = V^-1 - V^-1 X (X'V^-1 X)^-1 X' V^-1, by explicit inverses.
inline Eigen::MatrixXd dense_P(const Eigen::MatrixXd& V, const Eigen::MatrixXd& X) {
    const Eigen::MatrixXd Vinv = V.inverse();
    const Eigen::MatrixXd VinvX = Vinv * X;
    return Vinv - VinvX * (X.transpose() * VinvX).inverse() * VinvX.transpose();
}

// -(log|V| + log|X'V^-1 X| + y'Py) / 2.
inline double dense_logL(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                         const Eigen::VectorXd& y, const Eigen::VectorXd& sigma) {
    const Eigen::MatrixXd V = dense_V(kernels, sigma);
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(V);
    const double logdetV = ldlt.vectorD().array().log().sum();
    const Eigen::MatrixXd VinvX = ldlt.solve(X);
    const Eigen::MatrixXd C = X.transpose() * VinvX;
    const double logdetC = C.ldlt().vectorD().array().log().sum();
    const Eigen::VectorXd Vinvy = ldlt.solve(y);
    const Eigen::VectorXd Py = Vinvy - VinvX * C.ldlt().solve(X.transpose() * Vinvy);
    return -0.5 * (logdetV + logdetC + y.dot(Py));
}

// The score (y'P K_i P y - tr(P K_i)) / 2 and the AI y'P K_i P K_j P y / 2
// from a dense P, the identity in the residual's place.
inline void dense_score_ai(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                           const Eigen::VectorXd& y, const Eigen::VectorXd& sigma, Eigen::VectorXd& score,
                           Eigen::MatrixXd& ai) {
    const Eigen::Index K = static_cast<Eigen::Index>(kernels.size());
    const Eigen::MatrixXd P = dense_P(dense_V(kernels, sigma), X);
    const Eigen::VectorXd Py = P * y;
    Eigen::MatrixXd G(y.size(), K + 1);
    score.resize(K + 1);
    for (Eigen::Index k = 0; k < K; ++k) {
        G.col(k) = kernels[static_cast<std::size_t>(k)] * Py;
        score[k] = 0.5 * (Py.dot(G.col(k)) - (P * kernels[static_cast<std::size_t>(k)]).trace());
    }
    G.col(K) = Py;
    score[K] = 0.5 * (Py.dot(Py) - P.trace());
    ai = 0.5 * G.transpose() * P * G;
}

// The REML estimate by the profile likelihood over the ratios lambda_k =
// sigma_k / sigma_e: sigma_e = y'P_H y / (n - p) for H = sum lambda_k K_k + I,
// maximised over lambda by a grid on each ratio in turn, then Newton steps on
// central finite differences of the profile (halved while they do not climb),
// until the ratios stop moving. Returns (sigma_1 .. sigma_K, sigma_e).
inline Eigen::VectorXd profile_reml_maximum(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                            const Eigen::VectorXd& y, double max_ratio) {
    const int K = static_cast<int>(kernels.size());
    const double n = static_cast<double>(y.size()), p = static_cast<double>(X.cols());
    auto sigma_of = [&](const Eigen::VectorXd& lambda, double* profile) {
        Eigen::VectorXd s(K + 1);
        s.head(K) = lambda;
        s[K] = 1.0;
        const Eigen::LLT<Eigen::MatrixXd> H(dense_V(kernels, s));
        const Eigen::MatrixXd HinvX = H.solve(X);
        const Eigen::VectorXd Hinvy = H.solve(y);
        const Eigen::LLT<Eigen::MatrixXd> C(X.transpose() * HinvX);
        const double yPy = y.dot(Hinvy) - (X.transpose() * Hinvy).dot(C.solve(X.transpose() * Hinvy));
        const double se = yPy / (n - p);
        if (profile) {
            const double logdetH = 2.0 * H.matrixLLT().diagonal().array().log().sum();
            const double logdetC = 2.0 * C.matrixLLT().diagonal().array().log().sum();
            *profile = -0.5 * ((n - p) * std::log(se) + logdetH + logdetC);
        }
        s.head(K) *= se;
        s[K] = se;
        return s;
    };
    auto profile = [&](const Eigen::VectorXd& lambda) {
        double value = 0.0;
        sigma_of(lambda, &value);
        return value;
    };
    Eigen::VectorXd lambda = Eigen::VectorXd::Constant(K, 0.5);
    for (int sweep = 0; sweep < 2; ++sweep)
        for (int k = 0; k < K; ++k) {
            double best = -1e300, best_l = lambda[k];
            for (int g = 1; g <= 40; ++g) {
                Eigen::VectorXd trial = lambda;
                trial[k] = max_ratio * g / 40.0;
                const double v = profile(trial);
                if (v > best) {
                    best = v;
                    best_l = trial[k];
                }
            }
            lambda[k] = best_l;
        }
    for (int it = 0; it < 50; ++it) {
        const double h = 1e-4 * (1.0 + lambda.cwiseAbs().maxCoeff());
        const double f0 = profile(lambda);
        Eigen::VectorXd grad(K);
        Eigen::MatrixXd hess(K, K);
        auto at = [&](int i, double di, int j, double dj) {
            Eigen::VectorXd l = lambda;
            l[i] += di;
            l[j] += dj;
            return profile(l);
        };
        for (int i = 0; i < K; ++i) {
            const double up = at(i, h, i, 0.0), down = at(i, -h, i, 0.0);
            grad[i] = (up - down) / (2.0 * h);
            hess(i, i) = (up - 2.0 * f0 + down) / (h * h);
            for (int j = 0; j < i; ++j) {
                hess(i, j) = hess(j, i) =
                    (at(i, h, j, h) - at(i, h, j, -h) - at(i, -h, j, h) + at(i, -h, j, -h)) / (4.0 * h * h);
            }
        }
        Eigen::VectorXd step = -hess.ldlt().solve(grad);
        double t = 1.0;
        while (t > 1e-6 && !((lambda + t * step).minCoeff() > 0.0 && profile(lambda + t * step) >= f0)) t *= 0.5;
        if (t <= 1e-6) break;
        lambda += t * step;
        if ((t * step).cwiseAbs().maxCoeff() < 1e-9 * (1.0 + lambda.cwiseAbs().maxCoeff())) break;
    }
    return sigma_of(lambda, nullptr);
}

}  // namespace multi_fixtures

}  // namespace quennix
