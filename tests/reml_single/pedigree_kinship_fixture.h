#pragma once
// A pedigree relationship block of genotyped animals for the dense REML tests:
// a small closed herd bred over several generations from few sires, its
// numerator relationship matrix by the tabular method, the block of the
// youngest animals, and a response drawn from y = mu + a + e with
// Var(a) = sigma_a2 A22. Full- and half-sib families give the block the strong
// structure (large leading eigenvalues, many small ones) of an observed A22.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "numerics/random_draws.h"

namespace quennix {

namespace remltest {

struct PedigreeBlock {
    Eigen::MatrixXd A22;  // relationships among the youngest `genotyped` animals
    Eigen::MatrixXd X;    // intercept
    Eigen::VectorXd y;
};

// Parents precede offspring; -1 is an unknown parent.
inline Eigen::MatrixXd tabular_relationships(const std::vector<int>& sire, const std::vector<int>& dam) {
    const int n = static_cast<int>(sire.size());
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        const int s = sire[static_cast<std::size_t>(i)], d = dam[static_cast<std::size_t>(i)];
        for (int j = 0; j < i; ++j) {
            const double from_sire = s >= 0 ? A(j, s) : 0.0, from_dam = d >= 0 ? A(j, d) : 0.0;
            A(i, j) = A(j, i) = 0.5 * (from_sire + from_dam);
        }
        A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
    }
    return A;
}

// `generations` generations after the founders, each of `dams` dams mated to
// one of `sires` sires drawn from the previous generation's sons; every mating
// gives `litter` offspring, the first of them kept as the next generation's dam.
inline PedigreeBlock simulate_pedigree_block(int genotyped, double sigma_a2, double sigma_e2, std::uint64_t seed,
                                             int generations = 8, int sires = 2, int dams = 30, int litter = 4) {
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    std::vector<int> sire, dam;
    std::vector<int> males, females;
    for (int i = 0; i < sires; ++i) males.push_back(static_cast<int>(sire.size())), sire.push_back(-1), dam.push_back(-1);
    for (int i = 0; i < dams; ++i) females.push_back(static_cast<int>(sire.size())), sire.push_back(-1), dam.push_back(-1);
    for (int g = 0; g < generations; ++g) {
        std::vector<int> sons, daughters;
        for (int f = 0; f < dams; ++f) {
            const int s = males[static_cast<std::size_t>(uniform01_from_bits(gen()) * males.size()) % males.size()];
            const int d = females[static_cast<std::size_t>(f) % females.size()];
            for (int k = 0; k < litter; ++k) {
                const int child = static_cast<int>(sire.size());
                sire.push_back(s), dam.push_back(d);
                (k == 0 ? daughters : sons).push_back(child);
            }
        }
        males.assign(sons.begin(), sons.begin() + sires);
        females = daughters;
    }
    const Eigen::MatrixXd A = tabular_relationships(sire, dam);
    const int n_all = static_cast<int>(sire.size());
    PedigreeBlock b;
    b.A22 = A.bottomRightCorner(genotyped, genotyped);
    (void)n_all;
    b.X = Eigen::MatrixXd::Ones(genotyped, 1);
    const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(b.A22).matrixL();
    Eigen::VectorXd u(genotyped), e(genotyped);
    for (int i = 0; i < genotyped; ++i) u(i) = normal.draw(gen);
    for (int i = 0; i < genotyped; ++i) e(i) = normal.draw(gen);
    b.y = Eigen::VectorXd::Constant(genotyped, 10.0) + std::sqrt(sigma_a2) * (L * u) + std::sqrt(sigma_e2) * e;
    return b;
}

}  // namespace remltest

}  // namespace quennix
