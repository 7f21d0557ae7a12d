// The MME model with a second random effect against the textbook dense REML
// over V = sa2 Z A Z' + spe2 S G S' + se2 I: log-likelihood, exact score and AI
// under both back ends, finite differences, Hutchinson traces, BLUP, standard
// errors, start values and floors.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "core/run_log.h"
#include "mme/repeat_mme_fixture.h"
#include "test_util.h"

namespace quennix {
namespace {

using namespace testrepeat;

const ParamsRepeat1 AT{0.7, 0.3, 1.2, true};

TEST(RepeatMMEModel, LogLikelihoodEqualsDenseRemlPlusHalfLogDetA) {
    for (bool uses_A : {false, true}) {
        const RepeatModel m = make_repeat_model(50, 7, uses_A);
        Solvers s(m.Ainv, MME_BACKEND_LDLT);
        const EvalResRepeat1 e = eval_reml_repeat_uni(m.Ainv, m.pack, AT, s.C, true);
        ASSERT_TRUE(e.ok);
        const reference::DenseReml d = dense(m, AT);
        // With var(c) = A spe2 log|A| enters twice.
        const double expected = d.logL + (uses_A ? 2.0 : 1.0) * half_logdet_A(m);
        EXPECT_NEAR(e.logL, expected, 1e-9 * std::abs(expected)) << "level_uses_A=" << uses_A;
        EXPECT_LT((e.Py - d.P * m.pack.y).norm(), 1e-9 * (d.P * m.pack.y).norm());
        EXPECT_NEAR(e.logdetG, m.pack.N * (std::log(AT.sa2) + std::log(AT.spe2)), 1e-12);
    }
}

TEST(RepeatMMEModel, ExactScoreAndAIMatchDenseUnderBothBackends) {
    for (bool uses_A : {false, true})
        for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
            const RepeatModel m = make_repeat_model(45, 3, uses_A);
            Solvers s(m.Ainv, backend);
            const EvalResRepeat1 e = eval_reml_repeat_uni(m.Ainv, m.pack, AT, s.C, true);
            ASSERT_TRUE(e.ok);
            Eigen::VectorXd score;
            Eigen::MatrixXd AI;
            ASSERT_TRUE(compute_score_AI_repeat_uni_dispatch(TRACE_EXACT, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 5,
                                                             1e-6, score, AI));
            const reference::DenseReml d = dense(m, AT);
            Eigen::MatrixXd ai = d.AI;
            for (int k = 0; k < 3; ++k) ai(k, k) += std::max(std::abs(ai(k, k)), 1.0) * 1e-8;
            const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 1e-6;
            EXPECT_LT((score - d.score).norm(), tol * std::max(1.0, d.score.norm()))
                << "uses_A=" << uses_A << " backend=" << backend << "\n" << score.transpose() << "\n" << d.score.transpose();
            EXPECT_LT((AI - ai).norm(), tol * ai.norm()) << "uses_A=" << uses_A << " backend=" << backend;
        }
}

TEST(RepeatMMEModel, FiniteDifferencesAgreeWithExactScore) {
    const RepeatModel m = make_repeat_model();
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    const EvalResRepeat1 e = eval_reml_repeat_uni(m.Ainv, m.pack, AT, s.C, true);
    ASSERT_TRUE(e.ok);
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_repeat_uni_dispatch(TRACE_FDIFF, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 5, 1e-6,
                                                     score, AI));
    const reference::DenseReml d = dense(m, AT);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(score(k), d.score(k), 1e-5 * std::max(1.0, d.score.norm())) << k;
    // C is left at params: the AI is the exact one.
    EXPECT_LT((AI - d.AI).norm(), 1e-7 * d.AI.norm());

    // At the floor of sa2 the minus point is clamped: the quotient uses the
    // distance actually evaluated, so it is the forward difference.
    const double floor_g = 1e-7 * m.pack.var_y;
    const ParamsRepeat1 low{floor_g, 0.3, 1.2, true};
    const EvalResRepeat1 el = eval_reml_repeat_uni(m.Ainv, m.pack, low, s.C, true);
    ASSERT_TRUE(el.ok);
    ASSERT_TRUE(compute_score_AI_repeat_uni_dispatch(TRACE_FDIFF, m.Ainv, s.Asolver, m.pack, low, s.C, el.Py, 5, 1e-6,
                                                     score, AI));
    ParamsRepeat1 up = low;
    up.sa2 += 1e-4;
    const double forward = (dense(m, up).logL - dense(m, low).logL) / 1e-4;
    EXPECT_NEAR(score(0), forward, 1e-6 * std::max(1.0, std::abs(forward)));
}

TEST(RepeatMMEModel, HutchinsonTracesAreReproducibleAndWithinMonteCarloError) {
    const RepeatModel m = make_repeat_model();
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    ASSERT_TRUE(eval_reml_repeat_uni(m.Ainv, m.pack, AT, s.C, false).ok);
    const reference::DenseReml d = dense(m, AT);
    const std::vector<Eigen::MatrixXd> K = kernels(m);
    const int probes = 40;
    for (int k = 0; k < 3; ++k) {
        const double t1 = trace_P_dV_hutch_repeat_uni(s.Asolver, m.pack, AT, s.C, k, probes);
        const double t2 = trace_P_dV_hutch_repeat_uni(s.Asolver, m.pack, AT, s.C, k, probes);
        EXPECT_EQ(t1, t2);
        const Eigen::MatrixXd M = d.P * (k < 2 ? K[k] : Eigen::MatrixXd::Identity(m.pack.nobs, m.pack.nobs));
        const Eigen::MatrixXd Ms = 0.5 * (M + M.transpose());
        // Var(z'Mz) = 2 sum_{i != j} Ms_ij^2 for Rademacher z.
        const double var = 2.0 * (Ms.squaredNorm() - Ms.diagonal().squaredNorm());
        EXPECT_LT(std::abs(t1 - M.trace()), 4.0 * std::sqrt(var / probes) + 1e-9) << k;
    }
    // Fewer than 5 probes count as 5.
    EXPECT_EQ(trace_P_dV_hutch_repeat_uni(s.Asolver, m.pack, AT, s.C, 1, 3),
              trace_P_dV_hutch_repeat_uni(s.Asolver, m.pack, AT, s.C, 1, 5));
    // A dispatch in hutch mode succeeds with finite values.
    const EvalResRepeat1 e = eval_reml_repeat_uni(m.Ainv, m.pack, AT, s.C, true);
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_repeat_uni_dispatch(TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, AT, s.C, e.Py, 48, 1e-6,
                                                     score, AI));
    EXPECT_TRUE(score.allFinite());
}

TEST(RepeatMMEModel, HutchinsonTracesAreTheSameForEveryProbeBlockSize) {
    // Budgets from two columns per block (the least) to all 3 x 48 probes in
    // one, splitting the components at different places; both backends, both
    // kinds of level.
    const std::vector<std::int64_t> budgets = {1, 25000, 40000, 100000, 200000, 1000000};
    for (bool uses_A : {false, true})
        for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
            const RepeatModel m = make_repeat_model(50, 7, uses_A);
            Solvers s(m.Ainv, backend);
            ASSERT_TRUE(eval_reml_repeat_uni(m.Ainv, m.pack, AT, s.C, false).ok);
            std::vector<double> whole;
            ASSERT_TRUE(hutchinson_traces_repeat_uni(s.Asolver, m.pack, AT, s.C, 48, REPEAT_PROBE_BLOCK_BYTES, whole));
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(whole[static_cast<std::size_t>(k)],
                          trace_P_dV_hutch_repeat_uni(s.Asolver, m.pack, AT, s.C, k, 48));
            for (const std::int64_t budget : budgets) {
                std::vector<double> blocked;
                ASSERT_TRUE(hutchinson_traces_repeat_uni(s.Asolver, m.pack, AT, s.C, 48, budget, blocked));
                // To rounding: a sparse factor's solve rounds a column by its
                // place in the block on some BLAS kernels (OpenBLAS's AVX2 ones).
                ASSERT_EQ(blocked.size(), whole.size());
                for (std::size_t k = 0; k < whole.size(); ++k)
                    EXPECT_NEAR(blocked[k], whole[k], 1e-12 * std::abs(whole[k]))
                        << "budget " << budget << " uses_A=" << uses_A << " backend=" << backend;
            }
        }
}

TEST(RepeatMMEModel, PcgOperatorIsTheAssembledMatrixOnAnyThreadCount) {
    // Enough records (about 24,000) for a product to spread its pass over the
    // records across the threads; a tridiagonal inverse stands in for a pedigree's.
    ThreadedCase tc = make_threaded_case(12000, 5, 7);
    DataPackRepeat1& pk = tc.pack;
    const SpMat& Ainv = tc.Ainv;
    const int before = omp_get_max_threads();
    for (bool uses_A : {false, true}) {
        pk.level_uses_A = uses_A;
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.use_float32 = 0;
        ASSERT_TRUE(build_C_and_factorize_repeat_uni(Ainv, pk, AT, C, false));
        const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(C.n, -1.0, 3.0).array().sin();
        const Eigen::VectorXd expected =
            assemble_C_repeat_uni(Ainv, pk, 1.0 / AT.se2, 1.0 / AT.sa2, 1.0 / AT.spe2) * x;
        Eigen::VectorXd one, four, nested;
        omp_set_num_threads(1);
        C.C_matvec(x, one);
        omp_set_num_threads(4);
        C.C_matvec(x, four);
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            C.C_matvec(x, nested);
        }
        omp_set_num_threads(before);
        EXPECT_LT((one - expected).norm(), 1e-12 * expected.norm()) << "uses_A=" << uses_A;
        EXPECT_EQ(four, one) << "uses_A=" << uses_A;
        EXPECT_EQ(nested, one) << "uses_A=" << uses_A;
    }
}

TEST(RepeatMMEModel, BlupEqualsHendersonsDenseSolution) {
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        const RepeatModel m = make_repeat_model();
        Solvers s(m.Ainv, backend);
        const BLUPSolRepeat1 blup = solve_blup_repeat_uni(m.Ainv, m.pack, AT, s.C);
        ASSERT_TRUE(blup.ok);
        const reference::DenseReml d = dense(m, AT);
        const Eigen::MatrixXd XtVX = m.X.transpose() * d.Vinv * m.X;
        const Eigen::VectorXd b = XtVX.ldlt().solve(m.X.transpose() * d.Vinv * m.pack.y);
        const Eigen::VectorXd r = d.Vinv * (m.pack.y - m.X * b);
        const Eigen::VectorXd a = AT.sa2 * m.A * m.Z.transpose() * r;
        const Eigen::VectorXd c = AT.spe2 * m.S.transpose() * r;
        const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 1e-6;
        EXPECT_LT((blup.beta - b).norm(), tol * b.norm());
        EXPECT_LT((blup.ebv - a).norm(), tol * std::max(1.0, a.norm()));
        EXPECT_LT((blup.level_effects - c).norm(), tol * std::max(1.0, c.norm()));
    }
}

TEST(RepeatMMEModel, PcgEvaluationAgreesWithinItsTolerances) {
    const RepeatModel m = make_repeat_model();
    Solvers l(m.Ainv, MME_BACKEND_LDLT), g(m.Ainv, MME_BACKEND_PCG);
    const EvalResRepeat1 el = eval_reml_repeat_uni(m.Ainv, m.pack, AT, l.C, false);
    const EvalResRepeat1 eg = eval_reml_repeat_uni(m.Ainv, m.pack, AT, g.C, false);
    ASSERT_TRUE(el.ok && eg.ok);
    EXPECT_NEAR(eg.yPy, el.yPy, 10 * 1e-11 * el.yPy + 1e-9);
    EXPECT_EQ(eg.logdetG, el.logdetG);
    // The SLQ estimate of log|C| within five of its Monte-Carlo SEs (and 2 %).
    EXPECT_LT(std::abs(g.C.logdet - l.C.logdet), 5.0 * g.C.logdet_se + 0.02 * std::abs(l.C.logdet));
    EXPECT_TRUE(eval_reml_repeat_uni(m.Ainv, m.pack, AT, g.C, false).Py.size() == 0);
}

TEST(RepeatMMEModel, StandardErrorsByTheDeltaMethod) {
    const SEPackRepeat1 se = compute_SE_from_AI_repeat1(4.0 * Eigen::Matrix3d::Identity(), {1.0, 1.0, 1.0, true});
    ASSERT_TRUE(se.ok);
    for (double v : se.se) EXPECT_NEAR(v, 0.5, 1e-12);
    // grad h2 = (2, -1, -1)/9, V = I/4.
    EXPECT_NEAR(se.ratio_se[0], std::sqrt(6.0 / 81.0 / 4.0), 1e-12);
    EXPECT_NEAR(se.ratio_se[1], std::sqrt(6.0 / 81.0 / 4.0), 1e-12);
    // grad (sa2 + spe2)/S = (1, 1, -2)/9.
    EXPECT_NEAR(se.repeatability_se, std::sqrt(6.0 / 81.0 / 4.0), 1e-12);
    const SEPackRepeat1 bad = compute_SE_from_AI_repeat1(Eigen::Matrix2d::Identity(), {1.0, 1.0, 1.0, true});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(std::isnan(bad.repeatability_se));
    EXPECT_TRUE(bad.se.empty());
}

TEST(RepeatMMEModel, FloorsAndStartValues) {
    const double nan = std::nan("");
    struct Case {
        ParamsRepeat1 in;
        double vy;
        ParamsRepeat1 out;
    } cases[] = {
        {{1.0, 1.0, 0.0}, 2.0, {1.0, 1.0, 2e-6, true}},
        {{-1.0, 1.0, 1.0}, 2.0, {2e-7, 1.0, 1.0, true}},
        {{1.0, 1.0, 1.0}, 0.0, {1.0, 1.0, 1.0, true}},
        {{0.0, 0.0, 0.0}, 0.0, {1e-19, 1e-19, 1e-18, true}},
    };
    for (const Case& c : cases) {
        const ParamsRepeat1 r = enforce_pd_params_repeat1(c.in, 1e-6, c.vy);
        EXPECT_DOUBLE_EQ(r.sa2, c.out.sa2);
        EXPECT_DOUBLE_EQ(r.spe2, c.out.spe2);
        EXPECT_DOUBLE_EQ(r.se2, c.out.se2);
        EXPECT_TRUE(r.ok);
    }
    EXPECT_FALSE(enforce_pd_params_repeat1({nan, 1.0, 1.0}, 1e-6, 1.0).ok);

    testutil::TempDir dir;
    Logger log(dir.file("log"));
    // All records on one level: the fallback shares.
    DataPackRepeat1 one;
    one.N = 2;
    one.nobs = 3;
    one.rec_level = one.rec_animal = {0, 0, 0};
    one.used_levels = {0};
    one.level_nrec = {3, 0};
    one.y = Eigen::Vector3d(1, 2, 3);
    one.var_y = 4.0;
    const ParamsRepeat1 f = init_params_repeat1(one, log);
    EXPECT_DOUBLE_EQ(f.sa2, 0.8);
    EXPECT_DOUBLE_EQ(f.spe2, 0.4);
    EXPECT_DOUBLE_EQ(f.se2, 2.8);
    // Two levels with identical means: no between-level variance, base 0.15 Vy;
    // 3 records on 2 levels average 1.5 (a real ratio), so g = 0.4.
    DataPackRepeat1 two = one;
    two.rec_level = two.rec_animal = {0, 0, 1};
    two.used_levels = {0, 1};
    two.level_nrec = {2, 1};
    two.y = Eigen::Vector3d(1, 3, 2);
    two.var_y = 1.0;
    const ParamsRepeat1 g = init_params_repeat1(two, log);
    // MSW = 2 / (3 - 2) = 2 > 0.5 Vy: (0.09, 0.06, 2) sums to 2.15 > 2 Vy and is
    // scaled to sum to Vy.
    EXPECT_NEAR(g.sa2, 0.09 / 2.15, 1e-15);
    EXPECT_NEAR(g.spe2, 0.06 / 2.15, 1e-15);
    EXPECT_NEAR(g.se2, 2.0 / 2.15, 1e-15);
}

}  // namespace
}  // namespace quennix
