#pragma once
// Records of the correlated direct and maternal genetic model: a kinship of
// dams (in families of full sisters, so dams are related), sires and their
// offspring, built from simulated markers passed down the pedigree; one record
// per offspring, its dam among the dams (a few unknown). The explicit
// incidences Za (animal) and Zm (dam) are what the independent references
// work from.
#include <Eigen/Dense>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "reml_maternal/maternal_genetic_model.h"
#include "reml_multi/multi_fixtures.h"

namespace quennix {

namespace mg_fixture {

using Ids = std::vector<std::string>;

struct MaternalRecords {
    Ids animal_ids, record_ids, dams;  // dams: one label per record, "0" when unknown
    Eigen::MatrixXd K, Za, Zm, X;
    Eigen::VectorXd y;
    Eigen::MatrixXd Kd() const { return Za * K * Za.transpose(); }
    Eigen::MatrixXd Km() const { return Zm * K * Zm.transpose(); }
    Eigen::MatrixXd Kc() const { return Za * K * Zm.transpose(); }
};

inline MaternalGeneticCovarianceParams params(double sa2, double sm2, double sam, double se2) {
    MaternalGeneticCovarianceParams p;
    p.sa2 = sa2;
    p.sm2 = sm2;
    p.sam = sam;
    p.se2 = se2;
    return p;
}

struct Truth {
    double sa2 = 1.0, sm2 = 0.6, r_am = -0.3, se2 = 1.4;
};

// `dams` dams in families of four sisters, `sires` sires, `offspring` records;
// record j has dam j % dams (unknown when j % unknown_every == 3) and a random
// sire. The kinship over dams, sires and offspring (in that order) is
// VanRaden's G of `markers` markers plus 0.05 I.
inline MaternalRecords make_maternal_records(int dams, int sires, int offspring, int markers, std::uint64_t seed,
                                             const Truth& truth = {}, int unknown_every = 37) {
    using multi_fixtures::uniform;
    std::mt19937_64 gen(seed);
    const int N = dams + sires + offspring;
    MaternalRecords d;
    for (int a = 0; a < dams; ++a) d.animal_ids.push_back("dam" + std::to_string(a));
    for (int a = 0; a < sires; ++a) d.animal_ids.push_back("sire" + std::to_string(a));
    for (int a = 0; a < offspring; ++a) d.animal_ids.push_back("calf" + std::to_string(a));
    std::vector<int> sire_of(static_cast<std::size_t>(offspring));
    for (int& s : sire_of) s = static_cast<int>(uniform(gen) * sires) % sires;
    Eigen::MatrixXd Z(N, markers);
    std::vector<int> h1(static_cast<std::size_t>(N)), h2(static_cast<std::size_t>(N));
    for (int m = 0; m < markers; ++m) {
        const double p = 0.1 + 0.8 * uniform(gen);
        auto draw = [&] { return uniform(gen) < p ? 1 : 0; };
        auto pass = [&](int parent) { return uniform(gen) < 0.5 ? h1[parent] : h2[parent]; };
        int founders[4] = {0, 0, 0, 0};
        for (int a = 0; a < dams; ++a) {
            if (a % 4 == 0)
                for (int& allele : founders) allele = draw();
            h1[a] = founders[uniform(gen) < 0.5 ? 0 : 1];
            h2[a] = founders[uniform(gen) < 0.5 ? 2 : 3];
        }
        for (int a = dams; a < dams + sires; ++a) {
            h1[a] = draw();
            h2[a] = draw();
        }
        for (int j = 0; j < offspring; ++j) {
            const int a = dams + sires + j;
            h1[a] = pass(j % dams);
            h2[a] = pass(dams + sire_of[static_cast<std::size_t>(j)]);
        }
        for (int a = 0; a < N; ++a) Z(a, m) = h1[a] + h2[a] - 2.0 * p;
    }
    d.K = Z * Z.transpose() / (Z.squaredNorm() / N);
    d.K.diagonal().array() += 0.05;

    d.Za = Eigen::MatrixXd::Zero(offspring, N);
    d.Zm = Eigen::MatrixXd::Zero(offspring, N);
    for (int j = 0; j < offspring; ++j) {
        const int a = dams + sires + j;
        d.record_ids.push_back(d.animal_ids[static_cast<std::size_t>(a)]);
        d.Za(j, a) = 1.0;
        if (j % unknown_every == 3) {
            d.dams.push_back("0");
        } else {
            d.dams.push_back(d.animal_ids[static_cast<std::size_t>(j % dams)]);
            d.Zm(j, j % dams) = 1.0;
        }
    }
    d.X = multi_fixtures::design(offspring, seed + 1);

    // [a m] = L U G0^(1/2)' with K = L L', G0 the 2 x 2 genetic block.
    std::mt19937_64 noise(seed + 2);
    PolarNormal normal;
    Eigen::MatrixXd U(N, 2);
    for (Eigen::Index i = 0; i < U.size(); ++i) U.data()[i] = normal.draw(noise);
    const double sam = truth.r_am * std::sqrt(truth.sa2 * truth.sm2);
    const Eigen::Matrix2d G0 = (Eigen::Matrix2d() << truth.sa2, sam, sam, truth.sm2).finished();
    const Eigen::MatrixXd L = d.K.llt().matrixL();
    const Eigen::MatrixXd effects = L * U * G0.llt().matrixL().transpose();
    Eigen::VectorXd e(offspring);
    for (Eigen::Index i = 0; i < e.size(); ++i) e[i] = std::sqrt(truth.se2) * normal.draw(noise);
    d.y = d.X * Eigen::Vector2d(20.0, 0.4) + d.Za * effects.col(0) + d.Zm * effects.col(1) + e;
    return d;
}

}  // namespace mg_fixture

}  // namespace quennix
