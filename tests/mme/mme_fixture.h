#pragma once
// A small animal model for the sparse MME tests, and its dense textbook REML
// (V = Z A Z' sa2 + I se2) to check them against.
#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mme/sparse_products.h"
#include "phenotype/mme_packs.h"
#include "random_pedigree.h"
#include "reml_reference.h"

namespace quennix {

namespace testmme {

using testped::FixtureDraws;

struct Model {
    SpMat Ainv;
    Eigen::MatrixXd A;  // the dense inverse of Ainv
    DataPack1 pack;
    Eigen::MatrixXd X, Z;  // dense designs (nobs x p, nobs x N)
};

// N animals (the first `founders` without parents, the others with parents drawn
// among earlier animals, some unknown); Ainv = T' D^-1 T by Henderson's rules
// without inbreeding. Records for every animal i with i % 5 != 3 (when
// `skip_some`), with an intercept, a three-level factor and a covariate.
inline Model make_model(int N = 40, int founders = 8, std::uint64_t seed = 11, bool skip_some = true,
                        double sa2 = 0.6, double se2 = 1.1) {
    FixtureDraws draws(seed);
    const testped::HendersonFactors pedigree = testped::random_pedigree(N, founders, draws);
    Model m;
    const Eigen::MatrixXd Ainv_dense = pedigree.ainv();
    m.Ainv = Ainv_dense.sparseView(0.0, 0.0);
    m.Ainv.makeCompressed();
    m.A = Ainv_dense.inverse();

    DataPack1& pack = m.pack;
    pack.N = N;
    pack.animal_rec.assign(N, -1);
    for (int a = 0; a < N; ++a) {
        if (skip_some && a % 5 == 3) continue;
        pack.animal_rec[a] = static_cast<int>(pack.rec_animal.size());
        pack.rec_animal.push_back(a);
        pack.used_animals.push_back(a);
    }
    pack.nobs = static_cast<int>(pack.rec_animal.size());
    pack.p = 4;
    pack.beta_names = {"Intercept", "herd_B", "herd_C", "weight"};
    m.X = Eigen::MatrixXd::Zero(pack.nobs, pack.p);
    m.Z = Eigen::MatrixXd::Zero(pack.nobs, N);
    const Eigen::LLT<Eigen::MatrixXd> chol(m.A);
    Eigen::VectorXd z(N);
    for (int i = 0; i < N; ++i) z(i) = draws.normal();
    const Eigen::VectorXd u = std::sqrt(sa2) * Eigen::VectorXd(chol.matrixL() * z);
    pack.y.resize(pack.nobs);
    for (int r = 0; r < pack.nobs; ++r) {
        const int level = draws.below(3);
        m.X(r, 0) = 1.0;
        if (level > 0) m.X(r, level) = 1.0;
        m.X(r, 3) = 2.0 + draws.normal();
        m.Z(r, pack.rec_animal[r]) = 1.0;
        pack.y(r) = 10.0 + 0.7 * (level == 1) - 0.4 * (level == 2) + 0.3 * m.X(r, 3) + u(pack.rec_animal[r]) +
                    std::sqrt(se2) * draws.normal();
    }
    pack.X = m.X.sparseView(0.0, 0.0);
    pack.X.makeCompressed();
    const double mean = pack.y.mean();
    pack.var_y = (pack.y.array() - mean).square().sum() / (pack.nobs - 1);
    return m;
}

// dV/d sa2 = Z A Z', dV/d se2 = I.
inline Eigen::MatrixXd dV(const Model& m, int k) {
    if (k == 1) return Eigen::MatrixXd::Identity(m.pack.nobs, m.pack.nobs);
    return m.Z * m.A * m.Z.transpose();
}

// The textbook REML of the records with the kernel Z A Z'.
inline reference::DenseReml dense_reml(const Model& m, double sa2, double se2) {
    return reference::dense_reml(dV(m, 0), m.X, m.pack.y, sa2, se2);
}

// Generalised least squares for b and u = sa2 A Z' V^-1 (y - X b) for every animal.
inline void dense_blup(const Model& m, double sa2, double se2, Eigen::VectorXd& b, Eigen::VectorXd& u) {
    const reference::DenseReml d = dense_reml(m, sa2, se2);
    const Eigen::MatrixXd XtVinvX = m.X.transpose() * d.Vinv * m.X;
    b = XtVinvX.ldlt().solve(m.X.transpose() * d.Vinv * m.pack.y);
    u = sa2 * m.A * m.Z.transpose() * d.Vinv * (m.pack.y - m.X * b);
}

}  // namespace testmme

}  // namespace quennix
