#pragma once
// A small test-day data set built in memory (no reader), with the dense
// record-level matrices the matrix-free operators are checked against, each
// written out entry by entry.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "testday/test_day_data.h"

namespace quennix {

namespace rrpcg {

// n records over m animals (animal of record i: i mod m, so records of one
// animal interleave), b Legendre coefficients at random DIM, C classes split
// evenly in DIM, an intercept and a covariate. `invalid` records get animal
// position -1.
inline DenseTestDayRRData make_data(int n, int m, int b, int C, std::uint64_t seed, int invalid = 0) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    DenseTestDayRRData d;
    d.n_records = n;
    d.n_animals = m;
    d.n_ids = m;
    d.n_coef = b;
    d.n_classes = C;
    d.n_fixed = 2;
    d.X.resize(n, 2);
    d.Phi.resize(n, b);
    d.y.resize(n);
    d.dim_scaled.resize(n);
    d.class_records.assign(static_cast<std::size_t>(C), {});
    for (int i = 0; i < n; ++i) {
        const double x = unif(gen);
        d.dim_scaled[i] = x;
        double p0 = 1.0, p1 = x;
        for (int k = 0; k < b; ++k) {
            if (k == 0) d.Phi(i, k) = 1.0;
            else if (k == 1) d.Phi(i, k) = x;
            else {
                const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                d.Phi(i, k) = p2;
                p0 = p1;
                p1 = p2;
            }
        }
        const int c = std::min(C - 1, static_cast<int>((x + 1.0) / 2.0 * C));
        d.record_class.push_back(c);
        d.class_records[static_cast<std::size_t>(c)].push_back(i);
        const std::int64_t a = i < invalid ? -1 : i % m;
        d.record_animal.push_back(a);
        d.record_kin_index.push_back(a < 0 ? 0 : a);
        d.X(i, 0) = 1.0;
        d.X(i, 1) = unif(gen);
        d.y[i] = 3.0 + 0.5 * d.X(i, 1) + unif(gen) + 0.7 * std::sin(3.0 * x + a);
    }
    for (int a = 0; a < m; ++a) d.animal_kin_index.push_back(a);
    return d;
}

// A random kinship-like matrix: B B' / m + 0.5 I.
inline Eigen::MatrixXd make_kinship(int m, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd B(m, m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) B(i, j) = normal(gen);
    Eigen::MatrixXd K = B * B.transpose() / m;
    K.diagonal().array() += 0.5;
    return K;
}

inline bool valid(const DenseTestDayRRData& d, Eigen::Index i) {
    const std::int64_t a = d.record_animal[static_cast<std::size_t>(i)];
    return a >= 0 && a < d.n_animals;
}

// (Phi M Phi') o Kr with Kr(i, j) = K(a_i, a_j) (Kr = same-animal indicator
// when K is null), zero for records without a valid animal.
inline Eigen::MatrixXd dense_curve_kernel(const DenseTestDayRRData& d, const Eigen::MatrixXd* K,
                                          const Eigen::MatrixXd& M) {
    const Eigen::Index n = d.n_records;
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            if (!valid(d, i) || !valid(d, j)) continue;
            const auto ai = d.record_animal[static_cast<std::size_t>(i)];
            const auto aj = d.record_animal[static_cast<std::size_t>(j)];
            const double kin = K ? (*K)(ai, aj) : (ai == aj ? 1.0 : 0.0);
            double curve = 0.0;
            for (Eigen::Index p = 0; p < d.n_coef; ++p)
                for (Eigen::Index q = 0; q < d.n_coef; ++q) curve += d.Phi(i, p) * M(p, q) * d.Phi(j, q);
            out(i, j) = kin * curve;
        }
    return out;
}

inline Eigen::MatrixXd dense_V(const DenseTestDayRRData& d, const Eigen::MatrixXd& K, const Eigen::MatrixXd& Ka,
                               const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid) {
    Eigen::MatrixXd V = dense_curve_kernel(d, &K, Ka) + dense_curve_kernel(d, nullptr, Kpe);
    for (Eigen::Index i = 0; i < d.n_records; ++i) V(i, i) += resid[d.record_class[static_cast<std::size_t>(i)]];
    return V;
}

}  // namespace rrpcg

}  // namespace quennix
