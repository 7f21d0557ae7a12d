// The two-trait MME model against the textbook dense REML over
// V = Z (G0 (x) A) Z' + R and Henderson's equations solved densely:
// log-likelihood, P, exact traces and score under both routes, finite
// differences, Hutchinson traces, AI, BLUP, the assembly of C, standard
// errors and the parameter rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/run_log.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "mme/bivar_mme_fixture.h"
#include "mme/unit_column_estimates.h"
#include "mme/unit_solves.h"
#include "test_util.h"

namespace quennix {
namespace {

using namespace testbivar;

const Params2 BI_AT{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true};
// Zero covariances: the C pattern must still hold the cross blocks the traces read.
const Params2 BI_ZERO_COV{0.8, 0.4, 0.0, 1.2, 0.7, 0.0, true};

Eigen::MatrixXd bivar_dense_ai(const reference::DenseReml& d) { return d.AI.topLeftCorner(6, 6); }

TEST(BivarMMEModel, LogLikelihoodAndPyEqualDenseRemlPlusLogDetA) {
    for (const Params2& q : {BI_AT, BI_ZERO_COV}) {
        const BivarModel m = make_bivar_model();
        ASSERT_GT(m.pack.n_both, 0);
        ASSERT_GT(m.pack.n_only1, 0);
        ASSERT_GT(m.pack.n_only2, 0);
        ASSERT_LT(static_cast<int>(m.pack.used_animals.size()), m.pack.N);
        BivarSolvers s(m.Ainv, MME_BACKEND_LDLT);
        const EvalRes2 e = eval_reml_bi(m.Ainv, m.pack, q, s.C, true);
        ASSERT_TRUE(e.ok);
        const reference::DenseReml d = dense_bivar(m, q);
        const double expected = d.logL + logdet_A(m);
        EXPECT_NEAR(e.logL, expected, 1e-9 * std::abs(expected));
        const Eigen::VectorXd Py = d.P * m.pack.y;
        EXPECT_LT((e.Py - Py).norm(), 1e-9 * Py.norm());
        EXPECT_NEAR(e.logdetG, m.pack.N * std::log(q.sa1 * q.sa2 - q.sa12 * q.sa12), 1e-12);
        // P of any vector, not only y.
        Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(m.pack.nobs, -1.0, 2.0), Pv;
        ASSERT_TRUE(apply_P_bi(m.pack, q, s.C, v, Pv));
        EXPECT_LT((Pv - d.P * v).norm(), 1e-9 * (d.P * v).norm());
    }
}

TEST(BivarMMEModel, ResidualPatternsAndAFailingResidualCovariance) {
    // Only trait 2 on animal 0, both on animal 1, only trait 1 on animal 2.
    const auto pattern = [](int a, testped::FixtureDraws&) { return a == 0 ? 2 : a == 1 ? 0 : a == 2 ? 1 : 3; };
    const BivarModel m = make_bivar_model(6, 3, pattern);
    const RInvCache c = make_Rinv_cache(1.2, 0.7, 0.2);
    ASSERT_TRUE(c.ok);
    Eigen::VectorXd out;
    double logdetR = 0.0, quad = 0.0;
    apply_Rinv_and_logdetR(m.pack, c, m.pack.y, out, logdetR, quad);
    EXPECT_NEAR(logdetR, std::log(0.7) + std::log(1.2 * 0.7 - 0.04) + std::log(1.2), 1e-14);
    const Eigen::MatrixXd R = 1.2 * bivar_kernels(m)[3] + 0.7 * bivar_kernels(m)[4] + 0.2 * bivar_kernels(m)[5];
    EXPECT_LT((out - R.inverse() * m.pack.y).norm(), 1e-13);
    EXPECT_NEAR(quad, m.pack.y.dot(R.inverse() * m.pack.y), 1e-12);

    // se12^2 >= se1 se2: no inverse, and every evaluation there fails.
    EXPECT_FALSE(make_Rinv_cache(1.0, 1.0, 1.0).ok);
    EXPECT_FALSE(make_Rinv_cache(0.0, 1.0, 0.0).ok);
    BivarSolvers s(m.Ainv, MME_BACKEND_LDLT);
    Params2 bad = BI_AT;
    bad.se12 = 1.0;
    const EvalRes2 e = eval_reml_bi(m.Ainv, m.pack, bad, s.C, true);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.logL, -std::numeric_limits<double>::infinity());
}

TEST(BivarMMEModel, CFromTheUpperTriangleEqualsCFromBoth) {
    const BivarModel m = make_bivar_model();
    const SpMat upper = SpMat(m.Ainv.triangularView<Eigen::Upper>());
    for (const Params2& q : {BI_AT, BI_ZERO_COV}) {
        const SpMat full = assemble_C_bi(m.Ainv, m.pack, q), from_upper = assemble_C_bi(upper, m.pack, q);
        EXPECT_EQ((Eigen::MatrixXd(full) - Eigen::MatrixXd(from_upper)).norm(), 0.0);
        // And C is Henderson's: W'R^-1 W + G0^-1 (x) Ainv.
        const Eigen::MatrixXd C = henderson_coefficients(m, q);
        EXPECT_LT((Eigen::MatrixXd(full) - C).norm(), 1e-12 * C.norm());
    }
}

TEST(BivarMMEModel, ExactTracesScoreAndAIMatchDenseOnBothRoutes) {
    for (const Params2& q : {BI_AT, BI_ZERO_COV})
        for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
            const BivarModel m = make_bivar_model(55, 5, default_pattern);
            BivarSolvers s(m.Ainv, backend);
            const EvalRes2 e = eval_reml_bi(m.Ainv, m.pack, q, s.C, true);
            ASSERT_TRUE(e.ok);
            const reference::DenseReml d = dense_bivar(m, q);
            const std::vector<Eigen::MatrixXd> K = bivar_kernels(m);
            Eigen::VectorXd traces;
            ASSERT_TRUE(compute_trace_terms_mme_bi(m.Ainv, m.pack, q, s.C, traces));
            for (int k = 0; k < 6; ++k) {
                const double tr = (d.P * K[k]).trace();
                EXPECT_NEAR(traces(k), tr, 1e-8 * std::max(1.0, std::abs(tr))) << "k=" << k << " backend=" << backend;
            }
            Eigen::VectorXd score;
            Eigen::MatrixXd AI;
            ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_EXACT, s.Asolver, m.Ainv, m.pack, q, s.C, e.Py, 5, score, AI,
                                                     nullptr));
            Eigen::MatrixXd ai = bivar_dense_ai(d);
            for (int k = 0; k < 6; ++k) ai(k, k) += 1e-8 * std::max(std::abs(ai(k, k)), 1.0);
            const Eigen::VectorXd ds = d.score.head(6);
            EXPECT_LT((score - ds).norm(), 1e-8 * std::max(1.0, ds.norm())) << score.transpose() << "\n" << ds.transpose();
            EXPECT_LT((AI - ai).norm(), 1e-8 * ai.norm());
            // Allowed to use up the factor, the same numbers; under LDLT C is no longer set up.
            s.C.inverse_may_spend_factor = true;
            Eigen::VectorXd spent_score;
            Eigen::MatrixXd spent_AI;
            ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_EXACT, s.Asolver, m.Ainv, m.pack, q, s.C, e.Py, 5,
                                                     spent_score, spent_AI, nullptr));
            EXPECT_TRUE(spent_score == score && spent_AI == AI);
            EXPECT_EQ(s.C.set_up_at(params2_point(q)), backend == MME_BACKEND_PCG);
        }
}

TEST(BivarMMEModel, FiniteDifferenceScoreAgreesWithDense) {
    const BivarModel m = make_bivar_model();
    BivarSolvers s(m.Ainv, MME_BACKEND_LDLT);
    const EvalRes2 e = eval_reml_bi(m.Ainv, m.pack, BI_AT, s.C, true);
    ASSERT_TRUE(e.ok);
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_FDIFF, s.Asolver, m.Ainv, m.pack, BI_AT, s.C, e.Py, 5, score, AI,
                                             nullptr));
    const reference::DenseReml d = dense_bivar(m, BI_AT);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(score(k), d.score(k), 1e-5 * std::max(1.0, d.score.norm())) << k;
    // C is set up at the point again: the AI is the exact one.
    EXPECT_LT((AI - bivar_dense_ai(d)).norm(), 1e-7 * bivar_dense_ai(d).norm());

    // sa1 at its floor: the minus point is lifted back to it, and the quotient
    // divides by the distance actually evaluated (a forward difference).
    Params2 low = BI_AT;
    low.sa1 = 1e-7 * m.pack.var_y1;
    low = enforce_pd_params2(low, m.pack.var_y1, m.pack.var_y2, 1e-6);
    ASSERT_DOUBLE_EQ(low.sa1, 1e-7 * m.pack.var_y1);
    const EvalRes2 el = eval_reml_bi(m.Ainv, m.pack, low, s.C, true);
    ASSERT_TRUE(el.ok);
    ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_FDIFF, s.Asolver, m.Ainv, m.pack, low, s.C, el.Py, 5, score, AI,
                                             nullptr));
    Params2 up;
    ASSERT_TRUE(add_step_params2(low, 0, 1e-4, m.pack.var_y1, m.pack.var_y2, 1e-6, up));
    const double forward = (eval_reml_bi(m.Ainv, m.pack, up, s.C, false).logL - el.logL) / (up.sa1 - low.sa1);
    EXPECT_NEAR(score(0), forward, 1e-9 * std::max(1.0, std::abs(forward)));
}

TEST(BivarMMEModel, HutchinsonScoreRepeatsAndLiesWithinItsMonteCarloError) {
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        const BivarModel m = make_bivar_model();
        BivarSolvers s(m.Ainv, backend);
        const EvalRes2 e = eval_reml_bi(m.Ainv, m.pack, BI_AT, s.C, true);
        ASSERT_TRUE(e.ok);
        Eigen::VectorXd s1, s2;
        Eigen::MatrixXd A1, A2;
        BivarHutchScoreDiag d1, d2;
        ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_HUTCH, s.Asolver, m.Ainv, m.pack, BI_AT, s.C, e.Py, 3, s1, A1, &d1));
        ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_HUTCH, s.Asolver, m.Ainv, m.pack, BI_AT, s.C, e.Py, 3, s2, A2, &d2));
        EXPECT_EQ(d1.probes_used, 5);  // below 5 probes gives 5
        EXPECT_EQ((s1 - s2).norm(), 0.0);
        EXPECT_EQ((A1 - A2).norm(), 0.0);
        ASSERT_TRUE(compute_score_AI_bi_dispatch(TRACE_HUTCH, s.Asolver, m.Ainv, m.pack, BI_AT, s.C, e.Py, 200, s1, A1,
                                                 &d1));
        EXPECT_EQ(d1.probes_used, 200);
        ASSERT_GT(d1.mc_score_se_max, 0.0);
        const reference::DenseReml d = dense_bivar(m, BI_AT);
        for (int k = 0; k < 6; ++k) EXPECT_LT(std::abs(s1(k) - d.score(k)), 4.0 * d1.mc_score_se_max) << k;
        // The Hutchinson AI carries no ridge.
        EXPECT_LT((A1 - bivar_dense_ai(d)).norm(), 1e-8 * bivar_dense_ai(d).norm());
    }
}

TEST(BivarMMEModel, BlupEqualsHendersonsDenseSolution) {
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        const BivarModel m = make_bivar_model();
        BivarSolvers s(m.Ainv, backend);
        const BLUPSol2 b = solve_blup_bi(m.Ainv, m.pack, BI_AT, s.C);
        ASSERT_TRUE(b.ok);
        const Eigen::VectorXd h = henderson_solution(m, BI_AT);
        const int p = 5, N = m.pack.N;
        const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 1e-7;
        EXPECT_LT((b.beta - h.head(p)).norm(), tol * h.head(p).norm());
        EXPECT_LT((b.ebv1 - h.segment(p, N)).norm(), tol * h.segment(p, N).norm());
        EXPECT_LT((b.ebv2 - h.segment(p + N, N)).norm(), tol * h.segment(p + N, N).norm());
        // Animals without a record have breeding values too, through A.
        for (int a = 0; a < N; ++a)
            if (m.pack.animal_rec1[a] < 0 && m.pack.animal_rec2[a] < 0) {
                EXPECT_NE(b.ebv1(a), 0.0);
            }
    }
}

TEST(BivarMMEModel, ParameterRules) {
    const double vy1 = 2.0, vy2 = 0.5;
    // A covariance beyond the correlation bound is pulled to 0.999 of it.
    Params2 q{1.0, 4.0, 2.0 * 2.0, 1.0, 1.0, -5.0, false};
    q = enforce_pd_params2(q, vy1, vy2, 1e-6);
    EXPECT_TRUE(q.ok);
    EXPECT_DOUBLE_EQ(q.sa12, 0.999 * 2.0);
    EXPECT_DOUBLE_EQ(q.se12, -0.999);
    // Variances at zero rise to their floors.
    q = enforce_pd_params2(Params2{0.0, 0.0, 0.0, 0.0, -1.0, 0.0, false}, vy1, vy2, 1e-6);
    EXPECT_TRUE(q.ok);
    EXPECT_DOUBLE_EQ(q.sa1, 1e-7 * vy1);
    EXPECT_DOUBLE_EQ(q.sa2, 1e-7 * vy2);
    EXPECT_DOUBLE_EQ(q.se1, 1e-6 * vy1);
    EXPECT_DOUBLE_EQ(q.se2, 1e-6 * vy2);
    EXPECT_FALSE(enforce_pd_params2(Params2{std::nan(""), 1.0, 0.0, 1.0, 1.0, 0.0, false}, vy1, vy2, 1e-6).ok);

    Params2 out;
    EXPECT_FALSE(add_step_params2(BI_AT, 6, 0.1, vy1, vy2, 1e-6, out));
    EXPECT_EQ(params2_vector(out), params2_vector(BI_AT));
    EXPECT_TRUE(add_step_params2(BI_AT, 2, 0.05, vy1, vy2, 1e-6, out));
    EXPECT_DOUBLE_EQ(out.sa12, BI_AT.sa12 + 0.05);

    // Feasible fraction: 0.98 of the way to the floor; 0 from the floor itself.
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(6);
    delta(3) = -2.4;  // se1 = 1.2 would fall below its floor
    const double floor_e1 = 1e-6 * vy1;
    EXPECT_NEAR(bivar_params2_feasible_step_scale(BI_AT, delta, vy1, vy2, 1e-6), 0.98 * (BI_AT.se1 - floor_e1) / 2.4, 1e-15);
    Params2 at_floor = BI_AT;
    at_floor.se1 = floor_e1;
    EXPECT_EQ(bivar_params2_feasible_step_scale(at_floor, delta, vy1, vy2, 1e-6), 0.0);
    delta.setZero();
    delta(2) = -100.0;  // covariances are not limited
    EXPECT_EQ(bivar_params2_feasible_step_scale(BI_AT, delta, vy1, vy2, 1e-6), 1.0);
    EXPECT_EQ(bivar_params2_feasible_step_scale(BI_AT, Eigen::VectorXd::Zero(5), vy1, vy2, 1e-6), 0.0);
    // Below 1e-6 of variance the step floors stop at 1e-12.
    delta.setZero();
    delta(0) = -1.0;
    Params2 tiny = BI_AT;
    tiny.sa1 = 2e-12;
    EXPECT_NEAR(bivar_params2_feasible_step_scale(tiny, delta, 1e-9, 1e-9, 1e-6), 0.98 * 1e-12, 1e-25);
}

TEST(BivarMMEModel, StandardErrorsByTheDeltaMethod) {
    // A made-up positive definite AI: the ratio SEs are g' AI^-1 g with the
    // gradients taken here by central differences of the ratios themselves.
    Eigen::MatrixXd B = Eigen::MatrixXd::Random(6, 6);
    const Eigen::MatrixXd AI = B * B.transpose() + 6.0 * Eigen::MatrixXd::Identity(6, 6);
    const SEPack2 se = compute_SE_from_AI_bi(AI, BI_AT);
    ASSERT_TRUE(se.ok);
    const Eigen::MatrixXd V = AI.inverse();
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(se.se[k], std::sqrt(V(k, k)), 1e-12);
    using Ratio = double (*)(const Eigen::VectorXd&);
    const Ratio ratios[5] = {
        [](const Eigen::VectorXd& t) { return t(0) / (t(0) + t(3)); },
        [](const Eigen::VectorXd& t) { return t(1) / (t(1) + t(4)); },
        [](const Eigen::VectorXd& t) { return t(2) / std::sqrt(t(0) * t(1)); },
        [](const Eigen::VectorXd& t) { return t(5) / std::sqrt(t(3) * t(4)); },
        [](const Eigen::VectorXd& t) { return (t(2) + t(5)) / std::sqrt((t(0) + t(3)) * (t(1) + t(4))); }};
    const double got[5] = {se.h2_1_se, se.h2_2_se, se.rG_se, se.rE_se, se.rP_se};
    const Eigen::VectorXd theta = params2_vector(BI_AT);
    for (int i = 0; i < 5; ++i) {
        Eigen::VectorXd g(6);
        for (int k = 0; k < 6; ++k) {
            Eigen::VectorXd hi = theta, lo = theta;
            hi(k) += 1e-6;
            lo(k) -= 1e-6;
            g(k) = (ratios[i](hi) - ratios[i](lo)) / 2e-6;
        }
        EXPECT_NEAR(got[i], std::sqrt(g.dot(V * g)), 1e-7) << i;
    }
    EXPECT_FALSE(compute_SE_from_AI_bi(Eigen::MatrixXd::Identity(5, 5), BI_AT).ok);
}


TEST(BivarMMEModel, BlupPevAndReliabilityEqualTheDenseFormsForEveryRecordPattern) {
    const BivarModel m = make_bivar_model(60, 13, default_pattern);
    const int p = 5, N = m.pack.N;
    // The V-form: b = (X'V^-1 X)^-1 X'V^-1 y, u = (G0 (x) A) Z'V^-1 (y - X b).
    const std::vector<Eigen::MatrixXd> K = bivar_kernels(m);
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(m.pack.nobs, m.pack.nobs);
    const Eigen::VectorXd theta = params2_vector(BI_AT);
    for (int k = 0; k < 6; ++k) V += theta(k) * K[k];
    const Eigen::MatrixXd Vi = V.inverse();
    const Eigen::VectorXd b = (m.X.transpose() * Vi * m.X).inverse() * m.X.transpose() * Vi * m.pack.y;
    Eigen::Matrix2d G0;
    G0 << BI_AT.sa1, BI_AT.sa12, BI_AT.sa12, BI_AT.sa2;
    Eigen::MatrixXd G(2 * N, 2 * N);
    for (int s = 0; s < 2; ++s)
        for (int t = 0; t < 2; ++t) G.block(s * N, t * N, N, N) = G0(s, t) * m.A;
    const Eigen::VectorXd u = G * m.Z.transpose() * Vi * (m.pack.y - m.X * b);
    // PEV = diag(C^-1) of the genetic blocks, C in dense Henderson form.
    const Eigen::MatrixXd Cinv = Eigen::MatrixXd(assemble_C_bi(m.Ainv, m.pack, BI_AT)).inverse();
    testutil::TempDir dir;
    Logger log(dir.file("rel.log"));
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        BivarSolvers s(m.Ainv, backend);
        const BLUPSol2 blup = solve_blup_bi(m.Ainv, m.pack, BI_AT, s.C);
        ASSERT_TRUE(blup.ok);
        const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 10 * 1e-7;
        EXPECT_LT((blup.beta - b).norm(), tol * b.norm());
        EXPECT_LT((blup.ebv1 - u.head(N)).norm(), tol * u.head(N).norm());
        EXPECT_LT((blup.ebv2 - u.tail(N)).norm(), tol * u.tail(N).norm());
        const BivarReliabilityStats rel =
            computeMMEBivariateReliability(s.C, p, N, BI_AT.sa1, BI_AT.sa2, log, params2_point(BI_AT));
        ASSERT_TRUE(rel.ok);
        // One animal of each pattern: both traits, trait 1 only, trait 2 only, none.
        int seen[4] = {0, 0, 0, 0};
        for (int a = 0; a < N; ++a) {
            const bool h1 = m.pack.animal_rec1[a] >= 0, h2 = m.pack.animal_rec2[a] >= 0;
            ++seen[h1 && h2 ? 0 : h1 ? 1 : h2 ? 2 : 3];
            const double pev1 = Cinv(p + a, p + a), pev2 = Cinv(p + N + a, p + N + a);
            EXPECT_NEAR(rel.pev_t1(a), pev1, 1e-8 * pev1) << a;
            EXPECT_NEAR(rel.pev_t2(a), pev2, 1e-8 * pev2) << a;
            EXPECT_NEAR(rel.rel_t1(a), std::max(0.0, 1.0 - pev1 / BI_AT.sa1), 1e-8) << a;
            EXPECT_NEAR(rel.rel_t2(a), std::max(0.0, 1.0 - pev2 / BI_AT.sa2), 1e-8) << a;
            // An animal without a trait-2 record still gains trait-2 accuracy through rG.
            if (h1 && !h2) {
                EXPECT_GT(rel.rel_t2(a), 0.0);
            }
        }
        for (int c : seen) EXPECT_GT(c, 0);
        // A variance below every PEV reads as reliability 0, never below.
        const BivarReliabilityStats low =
            computeMMEBivariateReliability(s.C, p, N, 1e-9, 1e-9, log, params2_point(BI_AT));
        ASSERT_TRUE(low.ok);
        EXPECT_EQ(low.rel_t1.maxCoeff(), 0.0);
        EXPECT_EQ(low.rel_t2.minCoeff(), 0.0);
        // The selected inverse over the factor's own values gives the same PEVs.
        s.C.inverse_may_spend_factor = true;
        const BivarReliabilityStats spent =
            computeMMEBivariateReliability(s.C, p, N, BI_AT.sa1, BI_AT.sa2, log, params2_point(BI_AT));
        ASSERT_TRUE(spent.ok);
        EXPECT_TRUE(spent.pev_t1 == rel.pev_t1 && spent.pev_t2 == rel.pev_t2);
    }
}


TEST(BivarMMEModel, BetaFileAndWaldAnovaComeFromTheDenseInverse) {
    const BivarModel m = make_bivar_model();
    BivarSolvers s(m.Ainv, MME_BACKEND_LDLT);
    const BLUPSol2 blup = solve_blup_bi(m.Ainv, m.pack, BI_AT, s.C);
    ASSERT_TRUE(blup.ok);
    const Eigen::MatrixXd Cinv = Eigen::MatrixXd(assemble_C_bi(m.Ainv, m.pack, BI_AT)).inverse();
    testutil::TempDir dir;
    std::ostringstream console;
    Logger log(dir.file("R.log"));
    OutputSet files;
    ASSERT_TRUE(write_beta_and_anova_from_solver(files, dir.file("R"), m.pack.beta_names, blup.beta, s.C, 5,
                                                 5 + 2 * m.pack.N, std::numeric_limits<double>::quiet_NaN(), -1,
                                                 console, log));
    files.commit();
    const std::vector<std::string> beta = testutil::read_lines(dir.file("R.beta"));
    ASSERT_EQ(beta.size(), 6u);
    for (int j = 0; j < 5; ++j) {
        std::istringstream row(beta[j + 1]);
        std::string name;
        double est, se, z, pv;
        row >> name >> est >> se >> z >> pv;
        EXPECT_EQ(name, m.pack.beta_names[j]);
        const double want_se = std::sqrt(Cinv(j, j)), want_z = blup.beta(j) / want_se;
        EXPECT_NEAR(se, want_se, 1e-5 * want_se) << name;
        EXPECT_NEAR(z, want_z, 1e-5 * std::abs(want_z)) << name;
        EXPECT_NEAR(pv, std::erfc(std::abs(want_z) / std::sqrt(2.0)), 1e-5 * std::max(pv, 1e-300) + 1e-12) << name;
    }
    // The trait-2 factor of two levels: W = b' V^-1 b on its block of C^-1, 2 degrees of freedom.
    const std::string anova = testutil::read_file(dir.file("R.anova"));
    EXPECT_EQ(anova.find("Factors\tDf\tWaldChiSq\tPr(>ChiSq)\n"), 0u) << anova;
    const Eigen::Vector2d b = blup.beta.segment(3, 2);
    const double W = b.dot(Cinv.block(3, 3, 2, 2).inverse() * b);
    bool found = false;
    for (const std::string& line : testutil::read_lines(dir.file("R.anova"))) {
        std::istringstream row(line);
        std::string name;
        int df = 0;
        double w = 0.0;
        if (!(row >> name >> df >> w) || df != 2) continue;
        found = true;
        EXPECT_NEAR(w, W, 1e-5 * W) << line;
    }
    EXPECT_TRUE(found) << anova;
}

// Through the pedigree the preconditioner lies below C, so the fixed effects'
// unit columns stop on r'M^-1 r: every entry of their block of C^-1, taken to
// second order, within pcg_tol sqrt(V_ii V_jj) of the dense inverse's, in
// fewer iterations than the residual test takes.
TEST(BivarMMEModel, FixedUnitColumnsThroughThePedigreeStopInCsNormWithinTheirBound) {
    const BivarModel m = make_bivar_model();
    const int p = 5, dim = p + 2 * m.pack.N;
    BivarSolvers s(m.Ainv, MME_BACKEND_PCG);
    s.C.pcg_tol = 1e-6;
    ASSERT_TRUE(solve_blup_bi(m.Ainv, m.pack, BI_AT, s.C).ok);
    ASSERT_TRUE(s.C.preconditioner_below_C);
    const Eigen::MatrixXd Cinv = henderson_coefficients(m, BI_AT).inverse();
    int residual_test_iterations = 0, energy_iterations = 0;
    for (const double energy : {0.0, s.C.pcg_tol}) {
        SCOPED_TRACE(energy);
        UnitColumnEstimates estimates(dim, p, true);
        Eigen::MatrixXd V = Eigen::MatrixXd::Zero(p, p), block;
        int& iterations = energy > 0.0 ? energy_iterations : residual_test_iterations;
        ASSERT_TRUE(solve_leading_unit_blocks(
            s.C, dim, p, 2, p, nullptr,
            [&](int j0, const Eigen::MatrixXd& X, const Eigen::MatrixXd* R) {
                iterations += s.C.last_iters;
                EXPECT_EQ(R != nullptr, energy > 0.0);
                if (R == nullptr) return;
                ASSERT_TRUE(estimates.take(j0, X, *R, block));
                V.block(0, j0, block.rows(), block.cols()) = block;
            },
            0, {}, {}, energy));
        if (energy == 0.0) continue;
        for (int j = 0; j < p; ++j)
            for (int i = 0; i <= j; ++i)
                EXPECT_LE(std::abs(V(i, j) - Cinv(i, j)), s.C.pcg_tol * std::sqrt(Cinv(i, i) * Cinv(j, j)))
                    << i << " " << j;
    }
    EXPECT_LT(energy_iterations, residual_test_iterations);
}

}  // namespace
}  // namespace quennix
