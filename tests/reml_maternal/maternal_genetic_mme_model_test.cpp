// The sparse correlated direct-maternal genetic model against the textbook
// dense REML over V = sa2 Zd A Zd' + sam (Zd A Zm' + Zm A Zd') + sm2 Zm A Zm'
// + se2 I and Henderson's equations solved densely: log-likelihood, P y, AI,
// finite-difference and Hutchinson scores, BLUP and PEVs, the positive-definiteness
// guard and the feasible step scale.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/run_log.h"
#include "mme/repeat_mme_fixture.h"
#include "mme/unit_solves.h"
#include "reml_maternal/maternal_genetic_mme_model.h"
#include "test_util.h"

namespace quennix {
namespace {

using namespace testrepeat;

// Positional fields: sa2, sm2, sam, se2. The determinant sa2 sm2 - sam^2 is 0.28 - 0.04 = 0.24,
// and |sam| = 0.2 is well below the bound 0.999 sqrt(0.28) = 0.529, so small steps from here in
// either direction meet no floor or clipping. The finite-difference test relies on this.
const MaternalGeneticCovarianceParams AT{0.7, 0.4, -0.2, 1.1, true};

// 60 animals, one record per offspring, about 30 dams (some without records of
// their own), a few records without dam, and one record whose animal is not valid.
RepeatModel make_dam_model(std::uint64_t seed = 7) {
    RepeatModel m = make_repeat_model(60, seed, true, true);
    const int r = 5;
    // The invalid animal has to be entered twice: the sparse code reads the pack, while the dense
    // reference reads Z. If only one were changed, the two sides would describe different models
    // and the comparisons below would fail.
    m.pack.rec_animal[static_cast<std::size_t>(r)] = -1;
    m.Z.row(r).setZero();
    return m;
}

// The order of the kernels is that of the sigma vector: sa2, sm2, sam. The covariance kernel is Kc
// plus its transpose because sam enters V through both cross products, so dV/dsam is symmetric and
// one number scales both halves. The residual identity is not in the list, and callers indexing by
// component must treat k = 3 separately.
std::vector<Eigen::MatrixXd> mg_kernels(const RepeatModel& m) {
    const Eigen::MatrixXd Kc = m.Z * m.A * m.S.transpose();
    return {m.Z * m.A * m.Z.transpose(), m.S * m.A * m.S.transpose(), Kc + Kc.transpose()};
}

reference::DenseReml mg_dense(const RepeatModel& m, const MaternalGeneticCovarianceParams& p) {
    // Sigma has four entries for three kernels; the last one, se2, belongs to the residual.
    // Kernels and sigma must stay in the same order, or the reference silently gives a variance to
    // the wrong effect.
    return reference::dense_reml(mg_kernels(m), m.X, m.pack.y, maternal_genetic_sigma(p));
}

// Each call builds the kernels and the whole dense REML again, which is affordable only for models
// as small as these.
double mg_dense_logL(const RepeatModel& m, const MaternalGeneticCovarianceParams& p) { return mg_dense(m, p).logL; }

TEST(MaternalGeneticMME, LogLikelihoodAndPyEqualDenseRemlPlusLogDetA) {
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        const RepeatModel m = make_dam_model();
        // Solvers are made anew for each backend. The evaluation below sets up s.C at AT, and the
        // later P product depends on that state.
        Solvers s(m.Ainv, backend);
        const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(m.Ainv, m.pack, AT, s.C, true);
        ASSERT_TRUE(e.ok) << backend;
        // Py comes from the evaluation's own solve: the very numbers P applied to y gives.
        Eigen::VectorXd applied;
        // This call receives no Ainv, so it works with the C that the evaluation left in s.C. It
        // has to come after the evaluation and use the same parameters. Equality is exact, not
        // within a tolerance, so a second solve taking another path would show up.
        ASSERT_TRUE(apply_P_maternal_genetic_corr(m.pack, AT, s.C, m.pack.y, applied)) << backend;
        EXPECT_TRUE((applied.array() == e.Py.array()).all()) << backend;
        const reference::DenseReml d = mg_dense(m, AT);
        // G0 (x) A carries log|A| twice; the sparse logL leaves it out.
        const double expected = d.logL + 2.0 * half_logdet_A(m);
        const Eigen::VectorXd Py = d.P * m.pack.y;
        // The direct factorisation is held to 1e-9, while the iterative solves stop at a residual
        // and get 1e-7.
        const double tol = backend == MME_BACKEND_LDLT ? 1e-9 : 1e-7;
        EXPECT_LT((e.Py - Py).norm(), tol * Py.norm()) << backend;
        EXPECT_NEAR(e.yPy, m.pack.y.dot(Py), tol * m.pack.y.dot(Py)) << backend;
        // For G0 (x) A the log determinant is N log|G0| + 2 log|A|. Only the first part is
        // expected here, at AT it is N log 0.24, which is why the log-likelihood check adds the
        // log|A| part back.
        EXPECT_NEAR(e.logdetG, m.pack.N * std::log(AT.sa2 * AT.sm2 - AT.sam * AT.sam), 1e-12);
        if (backend == MME_BACKEND_LDLT) {
            EXPECT_NEAR(e.logL, expected, 1e-9 * std::abs(expected));
        } else {
            // The Lanczos log|C| is stochastic: within 6 of its own standard errors.
            EXPECT_NEAR(e.logL, expected, 6.0 * 0.5 * s.C.logdet_se + 1e-6 * std::abs(expected));
        }
    }
}

TEST(MaternalGeneticMME, AIEqualsDenseFormulaAndFiniteDifferencesEqualDenseScore) {
    const RepeatModel m = make_dam_model(11);
    const reference::DenseReml d = mg_dense(m, AT);
    Eigen::MatrixXd ai = d.AI;
    // The returned AI carries a small ridge on its diagonal, so the dense AI gets the same one:
    // 1e-8 of the entry, but at least 1e-8. A diagonal of 20 gains 2e-7, one of 0.3 gains 1e-8.
    // Without it the difference would be of the order of the LDLT tolerance.
    for (int k = 0; k < 4; ++k) ai(k, k) += std::max(std::abs(ai(k, k)), 1.0) * 1e-8;
    // Central differences of the dense logL with the dispatch's steps.
    Eigen::VectorXd fd(4);
    for (int k = 0; k < 4; ++k) {
        const double x = maternal_genetic_sigma(AT)(k);
        // The covariance takes half the step of the variances, and steps grow with the parameter
        // only above 1. At AT this gives 1e-4 for sa2 and sm2, 5e-5 for sam and 1.1e-4 for se2.
        const double h = (k == 2 ? 5e-5 : 1e-4) * std::max(1.0, std::abs(x));
        // The second vector copies the first before either is shifted, so both start from AT and
        // differ in coordinate k alone.
        Eigen::VectorXd hi = maternal_genetic_sigma(AT), lo = hi;
        hi(k) += h;
        lo(k) -= h;
        fd(k) = (mg_dense_logL(m, maternal_genetic_params(hi)) - mg_dense_logL(m, maternal_genetic_params(lo))) / (2 * h);
    }
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        Solvers s(m.Ainv, backend);
        const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(m.Ainv, m.pack, AT, s.C, true);
        ASSERT_TRUE(e.ok);
        const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 1e-6;
        // The three modes run in turn on the same s.C without a new evaluation between them, so a
        // mode that moved the solver to a neighbouring point would spoil the next one. The P y
        // check at the end of the loop body guards this.
        for (TraceMode mode : {TRACE_FDIFF, TRACE_EXACT, TRACE_HUTCH}) {
            Eigen::VectorXd score;
            Eigen::MatrixXd AI;
            ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(mode, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py,
                                                                        8, 1e-6, score, AI))
                << mode << " " << backend;
            EXPECT_LT((AI - ai).norm(), tol * ai.norm()) << mode << " " << backend;
            // Scores are compared with the differences only where both are deterministic.
            // Hutchinson traces are random estimates, and under PCG the noise of the stochastic
            // log|C| would be multiplied by 1/(2h), about 5000 for h = 1e-4. The AI matrix uses no
            // trace, so it is checked in all modes.
            if (mode != TRACE_HUTCH && backend == MME_BACKEND_LDLT) {
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(score(k), fd(k), 1e-5 * std::max(1.0, std::abs(fd(k)))) << mode << " " << k;
            }
            // The solver is left at params: P y there is unchanged.
            Eigen::VectorXd Py;
            ASSERT_TRUE(apply_P_maternal_genetic_corr(m.pack, AT, s.C, m.pack.y, Py));
            EXPECT_LT((Py - e.Py).norm(), 1e-7 * e.Py.norm());
        }
        // This compares two dense results and so links the differences to the analytic score. It
        // does not depend on the backend, and once is enough.
        if (backend == MME_BACKEND_LDLT) {
            EXPECT_LT((fd - d.score).norm(), 1e-5 * std::max(1.0, d.score.norm()));
        }
    }
}

TEST(MaternalGeneticMME, ExactTraceModeIsTheFiniteDifferenceResult) {
    const RepeatModel m = make_dam_model(5);
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(m.Ainv, m.pack, AT, s.C, true);
    ASSERT_TRUE(e.ok);
    Eigen::VectorXd s1, s2;
    Eigen::MatrixXd A1, A2;
    ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_FDIFF, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 5,
                                                                1e-6, s1, A1));
    ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_EXACT, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 5,
                                                                1e-6, s2, A2));
    // Exact equality is meant: both modes must run the same computation, so even rounding may not
    // differ.
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(A1, A2);
}

TEST(MaternalGeneticMME, FiniteDifferenceAtAFloorOrABoundIsOneSided) {
    const RepeatModel m = make_dam_model(3);
    // The variance floor is a fraction of the phenotypic variance; the same 1e-6 is passed to the
    // dispatch below. A case at 0.1 f therefore starts under the floor.
    const double f = 1e-6 * m.pack.var_y;
    struct Case {
        const char* what;
        MaternalGeneticCovarianceParams at;
        int k;       // the coordinate checked
        double sign;  // +1: forward difference expected, -1: backward
    };
    const double sa2 = 0.5, sm2 = 0.3;
    const double bound = 0.999 * std::sqrt(sa2 * sm2);
    // With sa2 = 0.5 and sm2 = 0.3 the bound is 0.999 sqrt(0.15) = 0.38691. Lowering sa2 by 1e-4
    // brings it to 0.38687, below the current sam, so the backward point would change two
    // parameters at once. Raising sa2 widens the bound and leaves sam alone.
    const std::vector<Case> cases = {
        {"sa2 at its floor", {0.1 * f, 0.3, 0.0, 1.1, true}, 0, +1.0},
        // Lowering sa2 would clip sam at its bound: the forward side is used.
        {"sam at its bound, sa2 moved", {sa2, sm2, bound, 1.1, true}, 0, +1.0},
        {"sam at its bound, sm2 moved", {sa2, sm2, -bound, 1.1, true}, 1, +1.0},
        // Raising sam past the bound is clipped to the bound, i.e. to sam itself.
        {"sam at its bound, sam moved", {sa2, sm2, bound, 1.1, true}, 2, -1.0},
    };
    for (const Case& c : cases) {
        Solvers s(m.Ainv, MME_BACKEND_LDLT);
        const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(m.Ainv, m.pack, c.at, s.C, true);
        ASSERT_TRUE(e.ok) << c.what;
        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
        ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_FDIFF, m.Ainv, s.Asolver, m.pack, c.at, s.C,
                                                                    e.Py, 5, 1e-6, score, AI))
            << c.what;
        const Eigen::VectorXd x = maternal_genetic_sigma(c.at);
        const double h = (c.k == 2 ? 5e-5 : 1e-4) * std::max(1.0, std::abs(x(c.k)));
        Eigen::VectorXd other = x;
        other(c.k) += c.sign * h;
        // The sign makes both directions a slope in increasing x: for -1 it becomes (L(x) - L(x -
        // h)) / h. The reference is the same one-sided difference and not the analytic score,
        // because its truncation error of order h then cancels and 1e-6 can be asked for.
        const double expected =
            c.sign * (mg_dense_logL(m, maternal_genetic_params(other)) - mg_dense_logL(m, c.at)) / h;
        EXPECT_NEAR(score(c.k), expected, 1e-6 * std::max(1.0, std::abs(expected))) << c.what;
    }
}

TEST(MaternalGeneticMME, HutchinsonIsReproducibleAndWithinItsMonteCarloError) {
    const RepeatModel m = make_dam_model(9);
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(m.Ainv, m.pack, AT, s.C, true);
    ASSERT_TRUE(e.ok);
    const int probes = 30;
    Eigen::VectorXd s1, s2, s3;
    Eigen::MatrixXd A1, A2;
    ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py,
                                                                probes, 1e-6, s1, A1));
    ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py,
                                                                probes, 1e-6, s2, A2));
    // Two calls with equal arguments must draw the same probes. Otherwise the score would change
    // between evaluations of the same point.
    EXPECT_EQ(s1, s2);
    // Fewer than 5 probes count as 5.
    Eigen::VectorXd s5;
    ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 5,
                                                                1e-6, s5, A2));
    ASSERT_TRUE(compute_score_AI_maternal_genetic_corr_dispatch(TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 2,
                                                                1e-6, s3, A2));
    EXPECT_EQ(s3, s5);
    const reference::DenseReml d = mg_dense(m, AT);
    const std::vector<Eigen::MatrixXd> K = mg_kernels(m);
    for (int k = 0; k < 4; ++k) {
        const Eigen::MatrixXd dV = k < 3 ? K[static_cast<std::size_t>(k)]
                                         : Eigen::MatrixXd::Identity(m.pack.nobs, m.pack.nobs);
        Eigen::MatrixXd M = d.P * dV;
        // A quadratic form z'Mz sees only the symmetric part of M, and the variance formula below
        // needs that part. The eval() is required because M stands on both sides and its transpose
        // would otherwise be read while being overwritten.
        M = (0.5 * (M + M.transpose())).eval();
        // Var(z'Mz) = 2 sum_{i != j} M_ij^2 for Rademacher z; score = -tr/2 + ...
        const double var1 = 2.0 * (M.squaredNorm() - M.diagonal().squaredNorm());
        // The trace enters the score with a factor 1/2, so its standard error is halved, and
        // averaging over 30 probes divides the variance by 30. The comparison allows four of
        // these.
        const double sd = 0.5 * std::sqrt(var1 / probes);
        EXPECT_LT(std::abs(s1(k) - d.score(k)), 4.0 * sd + 1e-9) << k;
        // From score = (-tr + Py' dV Py) / 2 follows tr = -2 score + Py' dV Py. The tight
        // tolerance holds although both numbers are random, because the stand-alone trace uses the
        // same probes as the dispatch.
        EXPECT_NEAR(trace_P_dV_hutch_maternal_genetic_corr(s.Asolver, m.pack, AT, s.C, k, probes),
                    -2.0 * s1(k) + e.Py.dot(dV * e.Py), 1e-9 * std::max(1.0, M.trace()));
    }
}

TEST(MaternalGeneticMME, DVProductsMatchTheDenseDerivatives) {
    const RepeatModel m = make_dam_model(4);
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    const std::vector<Eigen::MatrixXd> K = mg_kernels(m);
    Eigen::VectorXd v(m.pack.nobs);
    for (int r = 0; r < m.pack.nobs; ++r) v(r) = std::cos(0.3 * r);
    for (int k = 0; k < 4; ++k) {
        Eigen::VectorXd out;
        ASSERT_TRUE(apply_dV_maternal_genetic_corr(s.Asolver, m.pack, v, k, out));
        // The fourth derivative is the identity, so the product must return v itself.
        const Eigen::VectorXd expected = k < 3 ? Eigen::VectorXd(K[static_cast<std::size_t>(k)] * v) : v;
        EXPECT_LT((out - expected).norm(), 1e-10 * expected.norm()) << k;
    }
    // A record without dam has no entry in dV_1 v.
    Eigen::VectorXd out;
    ASSERT_TRUE(apply_dV_maternal_genetic_corr(s.Asolver, m.pack, v, 1, out));
    // The zero is exact and not just small: a record without a dam has an empty row in the
    // maternal incidence, so nothing is ever added to its entry.
    for (int r = 0; r < m.pack.nobs; ++r) {
        if (m.pack.rec_level[static_cast<std::size_t>(r)] < 0) {
            EXPECT_EQ(out(r), 0.0) << r;
        }
    }
    Eigen::VectorXd ignored;
    // Components run from 0 to 3, and an index past the end is reported by the return value.
    EXPECT_FALSE(apply_dV_maternal_genetic_corr(s.Asolver, m.pack, v, 4, ignored));
}

TEST(MaternalGeneticMME, BlupEqualsHendersonsEquationsAndTheVForm) {
    const RepeatModel m = make_dam_model(13);
    const int N = m.pack.N, p = m.pack.p;
    // Henderson's correlated equations, dense.
    Eigen::MatrixXd W(m.pack.nobs, p + 2 * N);
    // The columns are ordered fixed effects, direct effects, maternal effects. The segments taken
    // later, at p for the direct and at p + N for the maternal effects, depend on it.
    W << m.X, m.Z, m.S;
    const Eigen::MatrixXd Ainv = Eigen::MatrixXd(m.Ainv);
    Eigen::Matrix2d G0;
    G0 << AT.sa2, AT.sam, AT.sam, AT.sm2;
    // With determinant 0.24 the inverse is [0.4 0.2; 0.2 0.7] / 0.24. The negative covariance
    // gives positive off-diagonal weights, which couple the direct and maternal blocks through
    // Ainv.
    const Eigen::Matrix2d G0inv = G0.inverse();
    Eigen::MatrixXd C = W.transpose() * W / AT.se2;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) C.block(p + i * N, p + j * N, N, N) += G0inv(i, j) * Ainv;
    const Eigen::VectorXd sol = C.fullPivLu().solve(W.transpose() * m.pack.y / AT.se2);
    // BLUP in the V form: u = (G0 (x) A) [Zd Zm]' P y.
    const reference::DenseReml d = mg_dense(m, AT);
    const Eigen::VectorXd Py = d.P * m.pack.y;
    const Eigen::VectorXd ad = m.A * (AT.sa2 * m.Z.transpose() * Py + AT.sam * m.S.transpose() * Py);
    const Eigen::VectorXd am = m.A * (AT.sam * m.Z.transpose() * Py + AT.sm2 * m.S.transpose() * Py);
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        Solvers s(m.Ainv, backend);
        // No evaluation comes first, so the BLUP solve has to set up s.C at AT itself. The
        // reliability call further down takes no Ainv and reads the state left here.
        const BLUPSolMaternalGeneticCorr b = solve_blup_maternal_genetic_corr(m.Ainv, m.pack, AT, s.C);
        ASSERT_TRUE(b.ok);
        const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 1e-6;
        EXPECT_LT((b.beta - sol.head(p)).norm(), tol * sol.head(p).norm()) << backend;
        EXPECT_LT((b.ebv_direct - sol.segment(p, N)).norm(), tol * sol.segment(p, N).norm()) << backend;
        EXPECT_LT((b.ebv_maternal - sol.tail(N)).norm(), tol * sol.tail(N).norm()) << backend;
        EXPECT_LT((b.ebv_direct - ad).norm(), tol * ad.norm()) << backend;
        EXPECT_LT((b.ebv_maternal - am).norm(), tol * am.norm()) << backend;
        // Both effects' PEVs: the diagonal blocks of Henderson's inverse.
        testutil::TempDir dir;
        Logger log(dir.file("log"));
        const RepeatabilityReliabilityStats rel = computeMMEMaternalGeneticReliability(
            s.C, p, N, AT.sa2, AT.sm2, log, {AT.sa2, AT.sm2, AT.sam, AT.se2});
        ASSERT_TRUE(rel.ok) << backend;
        // The residual variance is already divided into C, so the diagonal of the inverse is the
        // PEV itself and needs no factor se2.
        const Eigen::VectorXd pev = C.inverse().diagonal();
        EXPECT_LT((rel.pev_genetic - pev.segment(p, N)).norm(), tol * pev.segment(p, N).norm()) << backend;
        EXPECT_LT((rel.pev_second - pev.tail(N)).norm(), tol * pev.tail(N).norm()) << backend;
    }
    // The assembled C is Henderson's.
    const SpMat Cs = assemble_C_maternal_genetic_corr(m.Ainv, m.pack, AT);
    EXPECT_LT((Eigen::MatrixXd(Cs) - C).norm(), 1e-12 * C.norm());
}

TEST(MaternalGeneticMME, NonPositiveDefiniteG0IsRefusedBeforeTheSolverIsTouched) {
    const RepeatModel m = make_dam_model();
    struct Case {
        const char* what;
        MaternalGeneticCovarianceParams p;
    };
    // The first case is exactly singular, 0.5^2 = 0.25 x 1.0, and the second has 0.49 against
    // 0.36. NaN needs its own case because its comparisons are false: a guard that only asked
    // whether the determinant is <= 0 would let it through.
    const std::vector<Case> cases = {
        {"sam^2 = sa2 sm2", {0.25, 1.0, 0.5, 1.0, true}},
        {"sam^2 > sa2 sm2", {0.4, 0.9, -0.7, 1.0, true}},
        {"sa2 negative", {-0.4, 0.9, 0.0, 1.0, true}},
        {"both variances zero", {0.0, 0.0, 0.0, 1.0, true}},
        {"NaN covariance", {0.4, 0.9, std::nan(""), 1.0, true}},
    };
    for (const Case& c : cases) {
        Solvers s(m.Ainv, MME_BACKEND_LDLT);
        // A valid setup comes first so that there is a state to lose. The refusal must leave both
        // its parameter point and its ok flag as they were.
        ASSERT_TRUE(build_C_and_factorize_maternal_genetic_corr(m.Ainv, m.pack, AT, s.C, true));
        const std::vector<double> before = s.C.setup_point;
        EXPECT_FALSE(build_C_and_factorize_maternal_genetic_corr(m.Ainv, m.pack, c.p, s.C, true)) << c.what;
        EXPECT_EQ(s.C.setup_point, before) << c.what;
        EXPECT_TRUE(s.C.ok) << c.what;
        const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(m.Ainv, m.pack, c.p, s.C, true);
        EXPECT_FALSE(e.ok) << c.what;
        // Minus infinity compares below every finite log-likelihood, so a refused point can never
        // look like an improvement.
        EXPECT_EQ(e.logL, -std::numeric_limits<double>::infinity()) << c.what;
        EXPECT_FALSE(solve_blup_maternal_genetic_corr(m.Ainv, m.pack, c.p, s.C).ok) << c.what;
    }
}

TEST(MaternalGeneticMME, FeasibleStepScale) {
    const auto P = [](double sa2, double sm2, double sam, double se2) {
        return MaternalGeneticCovarianceParams{sa2, sm2, sam, se2, true};
    };
    const auto D = [](double a, double b, double c, double d) { return (Eigen::VectorXd(4) << a, b, c, d).finished(); };
    const double fv = 0.01, fr = 0.1;
    // This is 0.999 sqrt(0.4) = 0.6318, for the variances 0.5 and 0.8 used in the cases about sam.
    const double bound = 0.999 * std::sqrt(0.5 * 0.8);
    struct Case {
        const char* what;
        MaternalGeneticCovarianceParams p;
        Eigen::VectorXd delta;
        double expected;
    };
    // The scale is the smallest distance to a limit divided by the step towards it, times 0.95,
    // and at most 1. With sa2 = 1, floor 0.01 and step -2 this is 0.95 x 0.99 / 2 = 0.47025. The
    // first case has room for 9.9 steps and is taken whole. A parameter at its limit and moving
    // outward gives 0, while moving inward it sets no limit.
    const std::vector<Case> cases = {
        {"a small step is taken whole", P(1.0, 1.0, 0.0, 1.0), D(0.1, -0.1, 0.05, 0.1), 1.0},
        {"sa2 falling to its floor", P(1.0, 1.0, 0.0, 1.0), D(-2.0, 0.0, 0.0, 0.0), 0.95 * 0.99 / 2.0},
        {"sm2 falling to its floor", P(1.0, 0.5, 0.0, 1.0), D(0.0, -1.0, 0.0, 0.0), 0.95 * 0.49},
        {"se2 falling to its floor", P(1.0, 1.0, 0.0, 0.6), D(0.0, 0.0, 0.0, -1.0), 0.95 * 0.5},
        {"sa2 at its floor and falling", P(fv, 1.0, 0.0, 1.0), D(-0.1, 0.0, 0.0, 0.0), 0.0},
        {"se2 below its floor and falling", P(1.0, 1.0, 0.0, 0.05), D(0.0, 0.0, 0.0, -0.01), 0.0},
        {"sa2 at its floor and rising", P(fv, 1.0, 0.0, 1.0), D(0.1, 0.0, 0.0, 0.0), 1.0},
        {"sam towards its bound", P(0.5, 0.8, 0.0, 1.0), D(0.0, 0.0, 1.0, 0.0), 0.95 * bound},
        {"sam at its bound moving inward", P(0.5, 0.8, bound, 1.0), D(-1.0, 0.0, -0.1, 0.0), 0.95 * 0.49},
        {"sam at its negative bound moving inward", P(0.5, 0.8, -bound, 1.0), D(0.0, 0.0, 0.1, 0.0), 1.0},
        {"sam at its bound moving outward", P(0.5, 0.8, bound, 1.0), D(0.0, 0.0, 0.1, 0.0), 0.0},
        {"sam at its negative bound moving outward", P(0.5, 0.8, -bound, 1.0), D(0.0, 0.0, -0.1, 0.0), 0.0},
        {"a step of another length", P(1.0, 1.0, 0.0, 1.0), D(0.1, 0.1, 0.1, 0.1).head(3), 0.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(maternal_genetic_corr_feasible_step_scale(c.p, c.delta, fv, fr), c.expected, 1e-12) << c.what;
}

}  // namespace
}  // namespace quennix
