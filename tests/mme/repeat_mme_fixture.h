#pragma once
// A small pedigree with 0-5 records per animal for the tests of the MME model
// with a second random effect, and the dense textbook REML over
// V = sa2 Z A Z' + spe2 S G S' + se2 I to check it against.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "mme/mme_repeat_model.h"
#include "random_pedigree.h"
#include "reml_reference.h"

namespace quennix {
namespace testrepeat {

struct RepeatModel {
    SpMat Ainv;
    Eigen::MatrixXd A, X, Z, S;
    DataPackRepeat1 pack;
};

// N animals with 0-5 records each, an intercept, a 3-level factor and a
// covariate; a few records without animal (-1) or without level (-1). With
// `maternal`: one record per offspring (a seventh of the animals have none),
// in animal order, whose level is one of about 30 dams (every other animal
// from the first 60, some without records of their own), a few unknown (-1).
inline RepeatModel make_repeat_model(int N = 50, std::uint64_t seed = 7, bool level_uses_A = false,
                                     bool maternal = false) {
    testped::FixtureDraws draws(seed);
    const testped::HendersonFactors ped = testped::random_pedigree(N, 10, draws);
    RepeatModel m;
    const Eigen::MatrixXd Ad = ped.ainv();
    m.Ainv = Ad.sparseView(0.0, 0.0);
    m.Ainv.makeCompressed();
    m.A = Ad.inverse();
    DataPackRepeat1& pk = m.pack;
    pk.N = N;
    pk.level_uses_A = level_uses_A;
    std::vector<double> x_level, x_cov;
    const int dams = std::min(30, (N + 1) / 2);
    for (int a = 0; a < N; ++a) {
        const int n = maternal ? (a % 7 == 3 ? 0 : 1) : draws.below(6);
        for (int r = 0; r < n; ++r) {
            const int id = static_cast<int>(pk.rec_animal.size());
            if (maternal) {
                const int dam = 2 * draws.below(dams);
                pk.rec_animal.push_back(a);
                pk.rec_level.push_back(id % 11 == 4 ? -1 : dam);
            } else {
                pk.rec_animal.push_back(id % 17 == 5 ? -1 : a);
                pk.rec_level.push_back(id % 13 == 4 ? -1 : a);
            }
            x_level.push_back(draws.below(3));
            x_cov.push_back(draws.normal());
        }
    }
    pk.nobs = static_cast<int>(pk.rec_animal.size());
    pk.animal_nrec.assign(N, 0);
    pk.level_nrec.assign(N, 0);
    for (int r = 0; r < pk.nobs; ++r) {
        if (pk.rec_animal[r] >= 0 && pk.animal_nrec[pk.rec_animal[r]]++ == 0) pk.used_animals.push_back(pk.rec_animal[r]);
        if (pk.rec_level[r] >= 0 && pk.level_nrec[pk.rec_level[r]]++ == 0) pk.used_levels.push_back(pk.rec_level[r]);
    }
    pk.p = 4;
    m.X = Eigen::MatrixXd::Zero(pk.nobs, 4);
    m.Z = Eigen::MatrixXd::Zero(pk.nobs, N);
    m.S = Eigen::MatrixXd::Zero(pk.nobs, N);
    const Eigen::LLT<Eigen::MatrixXd> chol(m.A);
    Eigen::VectorXd z(N);
    for (int i = 0; i < N; ++i) z(i) = draws.normal();
    const Eigen::VectorXd u = 0.8 * Eigen::VectorXd(chol.matrixL() * z);
    pk.y.resize(pk.nobs);
    for (int r = 0; r < pk.nobs; ++r) {
        m.X(r, 0) = 1.0;
        if (x_level[r] > 0) m.X(r, static_cast<int>(x_level[r])) = 1.0;
        m.X(r, 3) = x_cov[r];
        double y = 20.0 + 0.5 * x_level[r] + 0.3 * x_cov[r] + 1.1 * draws.normal();
        if (pk.rec_animal[r] >= 0) {
            m.Z(r, pk.rec_animal[r]) = 1.0;
            y += u(pk.rec_animal[r]);
        }
        if (pk.rec_level[r] >= 0) {
            m.S(r, pk.rec_level[r]) = 1.0;
            y += 0.4 * std::sin(1.7 * pk.rec_level[r]);
        }
        pk.y(r) = y;
    }
    pk.X = m.X.sparseView(0.0, 0.0);
    pk.X.makeCompressed();
    pk.var_y = (pk.y.array() - pk.y.mean()).square().sum() / (pk.nobs - 1);
    return m;
}

// New records for a maternal model (make_repeat_model(N, seed, true, true)):
// y = 10 + 0.4 x1 + 0.3 x3 + ad + am + e with direct and maternal genetic
// effects drawn from G0 (x) A, G0 = [[1.44, -0.432], [-0.432, 0.8829]], and
// var(e) = 1; var_y is set from them.
inline void draw_maternal_genetic_records(RepeatModel& m, std::uint64_t seed) {
    testped::FixtureDraws draws(seed);
    const Eigen::LLT<Eigen::MatrixXd> chol(m.A);
    Eigen::VectorXd z1(m.pack.N), z2(m.pack.N);
    for (int i = 0; i < m.pack.N; ++i) {
        z1(i) = draws.normal();
        z2(i) = draws.normal();
    }
    const Eigen::VectorXd ad = 1.2 * Eigen::VectorXd(chol.matrixL() * z1);
    const Eigen::VectorXd am = -0.3 * ad + 0.9 * Eigen::VectorXd(chol.matrixL() * z2);
    for (int r = 0; r < m.pack.nobs; ++r) {
        double y = 10.0 + 0.4 * m.X(r, 1) + 0.3 * m.X(r, 3) + draws.normal();
        if (m.pack.rec_animal[r] >= 0) y += ad(m.pack.rec_animal[r]);
        if (m.pack.rec_level[r] >= 0) y += am(m.pack.rec_level[r]);
        m.pack.y(r) = y;
    }
    m.pack.var_y = (m.pack.y.array() - m.pack.y.mean()).square().sum() / (m.pack.nobs - 1);
}

// The same model with animal a renumbered to perm[a].
inline RepeatModel renumbered(const RepeatModel& m, const std::vector<int>& perm) {
    RepeatModel r = m;
    const int N = m.pack.N;
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic> P(N);
    for (int a = 0; a < N; ++a) P.indices()(a) = perm[a];
    r.Ainv = m.Ainv.twistedBy(P);
    r.Ainv.makeCompressed();
    DataPackRepeat1& pk = r.pack;
    const auto map = [&perm](std::int32_t a) { return a < 0 ? a : perm[a]; };
    for (int i = 0; i < pk.nobs; ++i) {
        pk.rec_animal[i] = map(m.pack.rec_animal[i]);
        pk.rec_level[i] = map(m.pack.rec_level[i]);
    }
    for (auto& a : pk.used_animals) a = map(a);
    for (auto& a : pk.used_levels) a = map(a);
    for (int a = 0; a < N; ++a) {
        pk.animal_nrec[perm[a]] = m.pack.animal_nrec[a];
        pk.level_nrec[perm[a]] = m.pack.level_nrec[a];
    }
    return r;
}

inline std::vector<Eigen::MatrixXd> kernels(const RepeatModel& m) {
    const Eigen::MatrixXd G = m.pack.level_uses_A ? m.A : Eigen::MatrixXd::Identity(m.pack.N, m.pack.N);
    return {m.Z * m.A * m.Z.transpose(), m.S * G * m.S.transpose()};
}

inline reference::DenseReml dense(const RepeatModel& m, const ParamsRepeat1& p) {
    return reference::dense_reml(kernels(m), m.X, m.pack.y, Eigen::Vector3d(p.sa2, p.spe2, p.se2));
}

inline double half_logdet_A(const RepeatModel& m) { return 0.5 * std::log(m.A.determinant()); }

struct Solvers {
    CSolver C;
    SparseInverseSolver Asolver;
    Solvers(const SpMat& Ainv, MMESolverBackend backend) {
        C.backend = backend;
        C.pcg_tol = 1e-11;
        C.pcg_maxit = 5000;
        C.use_float32 = 0;
        C.slq_probes = 64;
        C.lanczos_steps = 60;
        Asolver.backend = backend;
        Asolver.pcg_tol = 1e-12;
        Asolver.pcg_maxit = 5000;
        Asolver.use_float32 = 0;
        Asolver.factorize(Ainv);
    }
};

// Records and an inverse large enough (N animals, a % max_records records
// each) that a product with C spreads its passes over the animals and the
// records across the threads: a few records without a valid animal or level,
// levels spread over the population by level_step, an intercept, a two-level
// factor and a covariate; a tridiagonal inverse stands in for a pedigree's.
struct ThreadedCase {
    SpMat Ainv;
    DataPackRepeat1 pack;
};

inline ThreadedCase make_threaded_case(int N, int max_records, int level_step) {
    ThreadedCase c;
    DataPackRepeat1& pk = c.pack;
    pk.N = N;
    pk.p = 3;
    std::vector<Eigen::Triplet<double, int>> xt;
    for (int a = 0; a < N; ++a)
        for (int k = 0; k < a % max_records; ++k) {
            const int id = static_cast<int>(pk.rec_animal.size());
            pk.rec_animal.push_back(id % 17 == 5 ? -1 : a);
            pk.rec_level.push_back(id % 13 == 4 ? -1 : static_cast<int>((static_cast<std::int64_t>(a) * level_step) % N));
            xt.emplace_back(id, 0, 1.0);
            if (id % 3 == 1) xt.emplace_back(id, 1, 1.0);
            xt.emplace_back(id, 2, std::sin(0.1 * id));
        }
    pk.nobs = static_cast<int>(pk.rec_animal.size());
    pk.X.resize(pk.nobs, pk.p);
    pk.X.setFromTriplets(xt.begin(), xt.end());
    pk.X.makeCompressed();
    pk.y = Eigen::VectorXd::LinSpaced(pk.nobs, 1.0, 2.0);
    std::vector<Eigen::Triplet<double, int>> at;
    for (int i = 0; i < N; ++i) {
        at.emplace_back(i, i, 2.5);
        if (i + 1 < N) {
            at.emplace_back(i, i + 1, -0.5);
            at.emplace_back(i + 1, i, -0.5);
        }
    }
    c.Ainv.resize(N, N);
    c.Ainv.setFromTriplets(at.begin(), at.end());
    c.Ainv.makeCompressed();
    return c;
}

}  // namespace testrepeat
}  // namespace quennix
