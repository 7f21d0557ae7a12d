#pragma once
// A small pedigree whose animals carry both traits, one of them or none, for
// the tests of the two-trait MME model, and the textbook pieces to check it
// against: the dense REML over V = Z (G0 (x) A) Z' + R written as six kernels,
// and Henderson's equations solved densely.
#include <Eigen/Dense>

#include <cmath>
#include <vector>

#include "mme/mme_bivar_model.h"
#include "random_pedigree.h"
#include "reml_reference.h"

namespace quennix {
namespace testbivar {

struct BivarModel {
    SpMat Ainv;
    Eigen::MatrixXd A, X, Z;  // Z: stacked records x 2N, trait-t column block t
    DataPack2 pack;
};

// Pattern of animal a: 0 both, 1 trait 1 only, 2 trait 2 only, 3 none.
inline int default_pattern(int a, testped::FixtureDraws& draws) {
    (void)a;
    const double u = draws.uniform();
    return u < 0.45 ? 0 : u < 0.7 ? 1 : u < 0.9 ? 2 : 3;
}

// N animals; trait 1 with an intercept and a covariate, trait 2 with an
// intercept and a 3-level factor; genetic correlation 0.5, residual 0.3.
template <typename Pattern>
BivarModel make_bivar_model(int N, std::uint64_t seed, Pattern pattern_of, double scale1 = 1.0, double scale2 = 1.0) {
    testped::FixtureDraws draws(seed);
    const testped::HendersonFactors ped = testped::random_pedigree(N, 8, draws);
    BivarModel m;
    const Eigen::MatrixXd Ad = ped.ainv();
    m.Ainv = Ad.sparseView(0.0, 0.0);
    m.Ainv.makeCompressed();
    m.A = Ad.inverse();
    const Eigen::LLT<Eigen::MatrixXd> chol(m.A);
    Eigen::MatrixXd z(N, 2);
    for (int i = 0; i < N; ++i) z(i, 0) = draws.normal(), z(i, 1) = draws.normal();
    const Eigen::MatrixXd L = chol.matrixL();
    const Eigen::VectorXd u1 = 0.9 * (L * z.col(0));
    const Eigen::VectorXd u2 = 0.6 * (L * (0.5 * z.col(0) + std::sqrt(0.75) * z.col(1)));
    DataPack2& pk = m.pack;
    pk.N = N;
    pk.animal_rec1.assign(N, -1);
    pk.animal_rec2.assign(N, -1);
    std::vector<double> y;
    std::vector<std::vector<double>> xrows;
    for (int a = 0; a < N; ++a) {
        const int pat = pattern_of(a, draws);
        const double e1 = draws.normal(), e2 = 0.3 * e1 + std::sqrt(0.91) * draws.normal();
        const double cov = draws.normal();
        const int level = draws.below(3);
        if (pat == 3) continue;
        pk.used_animals.push_back(a);
        if (pat == 0 || pat == 1) {
            pk.animal_rec1[a] = static_cast<int>(y.size());
            pk.rec_animal.push_back(a);
            pk.rec_trait.push_back(0);
            y.push_back(scale1 * (10.0 + 0.4 * cov + u1(a) + 1.1 * e1));
            xrows.push_back({1.0, cov, 0.0, 0.0, 0.0});
            ++pk.n_trait1;
        }
        if (pat == 0 || pat == 2) {
            pk.animal_rec2[a] = static_cast<int>(y.size());
            pk.rec_animal.push_back(a);
            pk.rec_trait.push_back(1);
            y.push_back(scale2 * (-3.0 + 0.5 * level + u2(a) + 0.8 * e2));
            xrows.push_back({0.0, 0.0, 1.0, level == 1 ? 1.0 : 0.0, level == 2 ? 1.0 : 0.0});
            ++pk.n_trait2;
        }
        if (pat == 0) ++pk.n_both;
    }
    pk.nobs = static_cast<int>(y.size());
    pk.n_only1 = pk.n_trait1 - pk.n_both;
    pk.n_only2 = pk.n_trait2 - pk.n_both;
    pk.p = 5;
    m.X = Eigen::MatrixXd::Zero(pk.nobs, 5);
    m.Z = Eigen::MatrixXd::Zero(pk.nobs, 2 * N);
    pk.y.resize(pk.nobs);
    std::vector<double> t1, t2;
    for (int r = 0; r < pk.nobs; ++r) {
        for (int c = 0; c < 5; ++c) m.X(r, c) = xrows[r][c];
        m.Z(r, pk.rec_trait[r] * N + pk.rec_animal[r]) = 1.0;
        pk.y(r) = y[r];
        (pk.rec_trait[r] == 0 ? t1 : t2).push_back(y[r]);
    }
    pk.X = m.X.sparseView(0.0, 0.0);
    pk.X.makeCompressed();
    const auto var = [](const std::vector<double>& v) {
        if (v.size() < 2) return 1.0;
        double mean = 0.0, s = 0.0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        for (double x : v) s += (x - mean) * (x - mean);
        return s / static_cast<double>(v.size() - 1);
    };
    pk.var_y1 = var(t1);
    pk.var_y2 = var(t2);
    pk.beta_names = {"T1:Intercept", "T1:cov", "T2:Intercept", "T2:level_1", "T2:level_2"};
    return m;
}

inline BivarModel make_bivar_model(int N = 60, std::uint64_t seed = 11) {
    return make_bivar_model(N, seed, default_pattern);
}

// The six kernels of V = sum_k theta_k K_k in parameter order.
inline std::vector<Eigen::MatrixXd> bivar_kernels(const BivarModel& m) {
    const int N = m.pack.N, n = m.pack.nobs;
    const Eigen::MatrixXd Z1 = m.Z.leftCols(N), Z2 = m.Z.rightCols(N);
    std::vector<Eigen::MatrixXd> K = {Z1 * m.A * Z1.transpose(), Z2 * m.A * Z2.transpose(),
                                      Z1 * m.A * Z2.transpose() + Z2 * m.A * Z1.transpose(),
                                      Eigen::MatrixXd::Zero(n, n), Eigen::MatrixXd::Zero(n, n),
                                      Eigen::MatrixXd::Zero(n, n)};
    for (int a : m.pack.used_animals) {
        const int i1 = m.pack.animal_rec1[a], i2 = m.pack.animal_rec2[a];
        if (i1 >= 0) K[3](i1, i1) = 1.0;
        if (i2 >= 0) K[4](i2, i2) = 1.0;
        if (i1 >= 0 && i2 >= 0) K[5](i1, i2) = K[5](i2, i1) = 1.0;
    }
    return K;
}

// The dense REML; its residual slot (the seventh component) is zero.
inline reference::DenseReml dense_bivar(const BivarModel& m, const Params2& q) {
    Eigen::VectorXd sigma(7);
    sigma << q.sa1, q.sa2, q.sa12, q.se1, q.se2, q.se12, 0.0;
    return reference::dense_reml(bivar_kernels(m), m.X, m.pack.y, sigma);
}

inline double logdet_A(const BivarModel& m) { return std::log(m.A.determinant()); }

// Henderson's coefficient matrix in dense form, C = W'R^-1 W + G0^-1 (x) Ainv,
// unknowns [b | a1 | a2].
inline Eigen::MatrixXd henderson_coefficients(const BivarModel& m, const Params2& q) {
    const int N = m.pack.N, p = static_cast<int>(m.X.cols());
    const std::vector<Eigen::MatrixXd> K = bivar_kernels(m);
    const Eigen::MatrixXd Ri = (q.se1 * K[3] + q.se2 * K[4] + q.se12 * K[5]).inverse();
    Eigen::MatrixXd W(m.pack.nobs, p + 2 * N);
    W << m.X, m.Z;
    Eigen::MatrixXd C = W.transpose() * Ri * W;
    Eigen::Matrix2d G0;
    G0 << q.sa1, q.sa12, q.sa12, q.sa2;
    const Eigen::Matrix2d G0i = G0.inverse();
    const Eigen::MatrixXd Ainv = Eigen::MatrixXd(m.Ainv);
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) C.block(p + s * N, p + t * N, N, N) += G0i(s, t) * Ainv;
    return C;
}

// Henderson's equations solved densely: [b | a1 | a2].
inline Eigen::VectorXd henderson_solution(const BivarModel& m, const Params2& q) {
    const int N = m.pack.N, n = m.pack.nobs;
    const std::vector<Eigen::MatrixXd> K = bivar_kernels(m);
    const Eigen::MatrixXd Ri = (q.se1 * K[3] + q.se2 * K[4] + q.se12 * K[5]).inverse();
    Eigen::MatrixXd W(n, m.X.cols() + 2 * N);
    W << m.X, m.Z;
    return henderson_coefficients(m, q).fullPivLu().solve(W.transpose() * Ri * m.pack.y);
}

struct BivarSolvers {
    CSolver C;
    SparseInverseSolver Asolver;
    BivarSolvers(const SpMat& Ainv, MMESolverBackend backend) {
        C.backend = backend;
        C.pcg_tol = 1e-12;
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

}  // namespace testbivar
}  // namespace quennix
