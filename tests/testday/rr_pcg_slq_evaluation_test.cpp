// The matrix-free stochastic evaluation of the test-day model against the
// dense exact evaluation at the same theta, an exact case (diagonal V), the
// probe schedule, and its units and reproducibility.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>

#include "rr_pcg_fixture.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_score.h"
#include "testday/rr_pcg_slq_evaluation.h"
#include "testday/rr_theta.h"

namespace quennix {
namespace {

// Compares the stochastic evaluation, which uses iterative solves and random probes, with
// references it must reproduce: the dense evaluation, a hand-computed diagonal case, a rescaled
// trait and its own repeated runs. Tests build a small data set and kinship from fixed seeds, pick
// a theta and evaluate at it. Quantities estimated from probes get tolerances in standard errors,
// while solver results get small relative ones. The evaluations share this one seed, so runs with
// the same probe count and distribution see the same probes and can be compared far more tightly
// than their Monte-Carlo error.
constexpr std::uint64_t SEED = 20260422ULL;

// Runs score, AI and likelihood with the library's default solver settings. The closing arguments
// ask for the full evaluation and for no fixed probe count, so the number of probes adapts between
// the plan's first count and its budget.
template <typename KernelMatrix>
TestDayRRPCGSLQEval full_eval(const DenseTestDayRRData& d, const KernelMatrix& K, const Eigen::VectorXd& theta,
                              int probes, SLQProbeDist dist = SLQ_PROBE_RADEMACHER) {
    return eval_test_day_rr_pcg_slq(d, K, theta, probes, RR_PCG_SLQ_LANCZOS_STEPS, RR_PCG_SLQ_MAXIT, RR_PCG_SLQ_TOL,
                                    SEED, dist, true, 0);
}

// Fills theta in its packed order: two lower triangles row by row, then one entry per residual
// class. For b 2 and C 2 this gives -0.3, 0.15, -0.7, then -0.1, 0.15, -0.5, then -0.2, 0.1.
// Diagonal and residual entries are on a log scale, so negative values are valid there.
Eigen::VectorXd some_theta(int b, int C) {
    Eigen::VectorXd theta(rr_theta_size(b, C));
    const int block = rr_factor_block_size(b);
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * block; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t) theta[t] = (i == j) ? -0.3 - 0.4 * i + 0.2 * blk : 0.15 - 0.1 * j;
    for (int c = 0; c < C; ++c) theta[2 * block + c] = -0.2 + 0.3 * c;
    return theta;
}

TEST(RRPCGSLQEvaluation, AgreesWithTheExactEvaluationWithinMonteCarloError) {
    const int n = 300, m = 60, b = 3, C = 2;
    const DenseTestDayRRData d = rrpcg::make_data(n, m, b, C, 42);
    const Eigen::MatrixXd K = rrpcg::make_kinship(m, 17);
    const Eigen::VectorXd theta = some_theta(b, C);

    // The dense routines work on kinship between records, the matrix-free one on K between
    // animals. Both must describe the same covariance for the comparison to mean anything.
    const Eigen::MatrixXd Kr = build_rr_record_kinship(K, d);
    const TestDayRRDenseEval exact = eval_test_day_rr_dense(d, Kr, theta);
    ASSERT_TRUE(exact.ok);
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_ai_test_day_rr_dense(d, Kr, theta, exact, score, AI));

    // Only the kinship drops to single precision; data and theta stay double.
    const Eigen::MatrixXf Kf = K.cast<float>();
    const TestDayRRPCGSLQEval evd = full_eval(d, K, theta, 48);
    const TestDayRRPCGSLQEval evf = full_eval(d, Kf, theta, 48);
    for (const TestDayRRPCGSLQEval* ev : {&evd, &evf}) {
        ASSERT_TRUE(ev->ok);
        // These limits are the plan for 48 requested probes: at least 48, at most 160.
        EXPECT_GE(ev->probes_used, 48);
        EXPECT_LE(ev->probes_used, 160);
        EXPECT_GT(ev->mc_logL_se, 0.0);
        // Four standard errors cover the probe noise, and the small relative term leaves room for
        // solver error.
        EXPECT_NEAR(ev->logL, exact.logL, 4.0 * ev->mc_logL_se + 1e-6 * std::abs(exact.logL));
        ASSERT_EQ(ev->score.size(), score.size());
        for (Eigen::Index t = 0; t < score.size(); ++t)
            EXPECT_NEAR(ev->score[t], score[t], 4.0 * ev->mc_score_se_max + 1e-4 * score.norm()) << t;
        // AI and Py are held to relative tolerances alone, with no standard error in the bound.
        EXPECT_LT((ev->AI - AI).norm(), 1e-4 * AI.norm());
        EXPECT_LT((ev->Py - exact.Py).norm(), 1e-5 * exact.Py.norm());
        EXPECT_EQ(ev->probe_solves, ev->probes_used);
        EXPECT_EQ(ev->probe_solves_unconverged, 0);
    }
    // Same probes, so the two precisions differ by the float products only.
    EXPECT_NEAR(evf.logL, evd.logL, 1e-4 * std::abs(evd.logL));
}

TEST(RRPCGSLQEvaluation, DiagonalCovarianceGivesTheExactLogDeterminant) {
    // Identity kinship and one record per animal: V is diagonal, and with
    // Rademacher probes z' log(V) z = log|V| for every probe.
    const int n = 25, b = 2, C = 2;
    // With as many animals as records, record i belongs to animal i, so no two records share an
    // animal.
    const DenseTestDayRRData d = rrpcg::make_data(n, n, b, C, 8);
    const Eigen::MatrixXd K = Eigen::MatrixXd::Identity(n, n);
    const Eigen::VectorXd theta = some_theta(b, C);
    Eigen::MatrixXd Ka, Kpe;
    Eigen::VectorXd resid(C);
    ASSERT_TRUE(unpack_rr_theta(theta, b, Ka, Kpe, resid));
    const Eigen::MatrixXd V = rrpcg::dense_V(d, K, Ka, Kpe, resid);
    // The closed form below reads only the diagonal of V, so this must hold before it can serve as
    // a reference.
    ASSERT_LT((V - Eigen::MatrixXd(V.diagonal().asDiagonal())).norm(), 1e-14);
    const Eigen::VectorXd vinv = V.diagonal().cwiseInverse();
    const Eigen::MatrixXd XtVX = d.X.transpose() * vinv.asDiagonal() * d.X;
    // Generalized least squares by hand: beta solves (X'V^-1X) beta = X'V^-1y, and Py is V^-1
    // times the residual.
    const Eigen::VectorXd beta = XtVX.ldlt().solve(d.X.transpose() * vinv.asDiagonal() * d.y);
    const Eigen::VectorXd Py = vinv.asDiagonal() * (d.y - d.X * beta);
    // The restricted log-likelihood without its constant term; the evaluation must leave that
    // constant out as well.
    const double logL =
        -0.5 * (V.diagonal().array().log().sum() + std::log(XtVX.determinant()) + d.y.dot(Py));

    for (bool full : {true, false}) {
        // V has at most 25 distinct eigenvalues, so 30 Lanczos steps are enough for an exact
        // quadrature. The solver tolerance of 1e-10 keeps solve error below the 1e-8 comparison.
        const TestDayRRPCGSLQEval ev = eval_test_day_rr_pcg_slq(d, K, theta, 5, 30, 500, 1e-10, SEED,
                                                                SLQ_PROBE_RADEMACHER, full, 0);
        ASSERT_TRUE(ev.ok);
        EXPECT_NEAR(ev.logL, logL, 1e-8 * std::abs(logL));
        EXPECT_NEAR(ev.mc_logL_se, 0.0, 1e-9);  // every probe gives the same sample
    }
}

TEST(RRPCGSLQEvaluation, ProbeScheduleFollowsItsRule) {
    struct Case {
        int probes, fixed;
        bool full;
        int first, every, budget;
    };
    // With no fixed count, at least 5 probes are used, and the interval fits a quarter of the
    // first count held between 4 and 16: 20 gives 5, 48 gives 12, 100 gives 16. The budget stops
    // at 160 unless more probes were requested, as with 200. Likelihood-only plans have a budget
    // equal to their first count, and a fixed 12 overrides the requested 3.
    const Case cases[] = {
        {5, 0, true, 5, 4, 29},   {3, 0, true, 5, 4, 29},   {20, 0, true, 20, 5, 80},
        {48, 0, true, 48, 12, 160}, {100, 0, true, 100, 16, 160}, {200, 0, true, 200, 16, 200},
        {3, 0, false, 5, 4, 5},   {3, 12, false, 12, 4, 12}, {48, 0, false, 48, 12, 48},
    };
    for (const Case& c : cases) {
        const TestDayRRProbePlan plan = test_day_rr_probe_plan(c.probes, c.fixed, c.full);
        EXPECT_EQ(plan.first, c.first) << c.probes;
        EXPECT_EQ(plan.every, c.every) << c.probes;
        EXPECT_EQ(plan.budget, c.budget) << c.probes;
    }
    const TestDayRRProbePlan plan = test_day_rr_probe_plan(5, 0, true);
    std::vector<int> tests;
    for (int j = 1; j <= plan.budget; ++j)
        if (plan.is_test_point(j)) tests.push_back(j);
    // The points are multiples of 4 beyond the first 5 probes, plus the budget itself, although 29
    // is no multiple of 4.
    EXPECT_EQ(tests, (std::vector<int>{8, 12, 16, 20, 24, 28, 29}));

    // The evaluation keeps to it.
    const DenseTestDayRRData d = rrpcg::make_data(80, 20, 2, 1, 5);
    const Eigen::MatrixXd K = rrpcg::make_kinship(20, 3);
    const Eigen::VectorXd theta = some_theta(2, 1);
    struct Run {
        int probes, fixed;
        bool full;
        int lo, hi;
    };
    // Likelihood-only runs must use exactly 5 and 12 probes. The full run cannot stop before its
    // first test point, hence 8 and not 5 as the lower limit.
    for (const Run& r : {Run{3, 0, false, 5, 5}, Run{3, 12, false, 12, 12}, Run{5, 0, true, 8, 29}}) {
        const TestDayRRPCGSLQEval ev = eval_test_day_rr_pcg_slq(d, K, theta, r.probes, 30, 500, 1e-5, SEED,
                                                                SLQ_PROBE_RADEMACHER, r.full, r.fixed);
        ASSERT_TRUE(ev.ok);
        EXPECT_GE(ev.probes_used, r.lo);
        EXPECT_LE(ev.probes_used, r.hi);
        if (!r.full) {
            EXPECT_EQ(ev.score.size(), 0);
            EXPECT_EQ(ev.AI.size(), 0);
            EXPECT_EQ(ev.mc_score_se_max, 0.0);
            // Using up the whole budget is normal for a likelihood-only run and is not reported as
            // hitting the cap.
            EXPECT_FALSE(ev.probe_cap_reached);
        } else if (ev.probes_used < plan.budget) {
            // The plan above was made for 5 probes in full mode, the same as the only full run
            // here, so its test points apply. Stopping short of the budget is allowed only at one
            // of them.
            EXPECT_TRUE(plan.is_test_point(ev.probes_used));
        }
    }
}

TEST(RRPCGSLQEvaluation, BadThetaFailsAndRunsRepeat) {
    const DenseTestDayRRData d = rrpcg::make_data(60, 15, 2, 2, 6);
    const Eigen::MatrixXd K = rrpcg::make_kinship(15, 4);
    const Eigen::VectorXd theta = some_theta(2, 2);
    // One entry short, theta no longer fits b and C. The call reports this through ok and an
    // infinite negative logL instead of throwing.
    const TestDayRRPCGSLQEval bad = full_eval(d, K, Eigen::VectorXd(theta.head(theta.size() - 1)), 5);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.logL, -std::numeric_limits<double>::infinity());
    // Sizes cannot be negative, so a zero sum means all three are empty.
    EXPECT_EQ(bad.Py.size() + bad.score.size() + bad.AI.size(), 0);
    EXPECT_EQ(bad.probes_used, 0);
    Eigen::VectorXd nan_theta = theta;
    nan_theta[0] = std::nan("");
    EXPECT_FALSE(full_eval(d, K, nan_theta, 5).ok);
    // A kinship of 3 animals against data with 15 is a caller error and throws, unlike a bad
    // theta.
    EXPECT_THROW(full_eval(d, Eigen::MatrixXd(Eigen::MatrixXd::Identity(3, 3)), theta, 5), std::invalid_argument);

    const TestDayRRPCGSLQEval a = full_eval(d, K, theta, 5), b = full_eval(d, K, theta, 5);
    ASSERT_TRUE(a.ok);
    // Exact equality is intended: the same seed must give the same bits.
    EXPECT_EQ(a.logL, b.logL);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.AI, b.AI);
    const TestDayRRPCGSLQEval g = full_eval(d, K, theta, 5, SLQ_PROBE_GAUSSIAN);
    ASSERT_TRUE(g.ok);
    // Shows that the distribution argument reaches the probes; everything else in the two calls is
    // the same.
    EXPECT_NE(g.logL, a.logL);
}

TEST(RRPCGSLQEvaluation, TraitUnitsShiftLogLByTheirLogarithmOnly) {
    // y scaled by s and every variance by s^2: log|V| gains n log s^2,
    // log|X'V^-1X| loses p log s^2, y'Py stays; the same probes see the same
    // spectrum scaled, so a fixed probe count shifts the estimate by exactly
    // (n - p) log s. The scores of the log-scale entries stay, those of the
    // off-diagonal factor entries scale by 1/s (within Monte-Carlo error,
    // since the adaptive probe count may differ).
    const int b = 2, C = 2;
    const DenseTestDayRRData d = rrpcg::make_data(90, 30, b, C, 12);
    const Eigen::MatrixXd K = rrpcg::make_kinship(30, 9);
    const Eigen::VectorXd theta = some_theta(b, C);
    // Likelihood-only mode keeps the count at 12 probes for every scale, which the tight
    // comparison of the shift needs.
    auto lik = [&](const DenseTestDayRRData& data, const Eigen::VectorXd& t) {
        return eval_test_day_rr_pcg_slq(data, K, t, 12, 30, 500, 1e-5, SEED, SLQ_PROBE_RADEMACHER, false, 0);
    };
    const TestDayRRPCGSLQEval base = full_eval(d, K, theta, 5), base_lik = lik(d, theta);
    ASSERT_TRUE(base.ok && base_lik.ok);
    const int block = rr_factor_block_size(b);
    for (double s : {1e4, 1e-4}) {
        SCOPED_TRACE(s);
        DenseTestDayRRData ds = d;
        ds.y *= s;
        Eigen::VectorXd ts = theta;
        // Scaling a factor by s scales its product by s^2. Diagonal entries are stored as logs and
        // gain log s, while off-diagonal entries are stored directly and are multiplied by s.
        for (int blk = 0; blk < 2; ++blk)
            for (int i = 0, t = blk * block; i < b; ++i)
                for (int j = 0; j <= i; ++j, ++t) ts[t] = (i == j) ? theta[t] + std::log(s) : theta[t] * s;
        // Residual entries are log variances, so they gain log s^2.
        for (int c = 0; c < C; ++c) ts[2 * block + c] += 2.0 * std::log(s);
        const TestDayRRPCGSLQEval ev_lik = lik(ds, ts);
        ASSERT_TRUE(ev_lik.ok);
        // With 90 records and 2 fixed effects at s = 1e4 this is 88 * 9.21, about 810.5. logL
        // falls by that amount, so adding it back restores the base value.
        const double shift = (d.n_records - d.n_fixed) * std::log(s);
        EXPECT_NEAR(ev_lik.logL + shift, base_lik.logL, 1e-6 * std::abs(base_lik.logL));
        const TestDayRRPCGSLQEval ev = full_eval(ds, K, ts, 5);
        ASSERT_TRUE(ev.ok);
        for (int blk = 0; blk < 2; ++blk)
            for (int i = 0, t = blk * block; i < b; ++i)
                for (int j = 0; j <= i; ++j, ++t) {
                    // The chain rule: an off-diagonal entry s times larger has a derivative s
                    // times smaller.
                    const double f = (i == j) ? 1.0 : 1.0 / s;
                    // The base score is multiplied by f, so its standard error must be too; the
                    // new run's error is already in the new units.
                    EXPECT_NEAR(ev.score[t], f * base.score[t],
                                4.0 * (ev.mc_score_se_max + f * base.mc_score_se_max) + 1e-4 * f * base.score.norm())
                        << t;
                }
    }
}

}  // namespace
}  // namespace quennix

namespace quennix {
namespace {

TEST(RRPCGSLQEvaluation, WarmStartsAgreeWithColdStartsWithinTheSolverTolerance) {
    const int b = 3, C = 2;
    const DenseTestDayRRData d = rrpcg::make_data(300, 60, b, C, 42);
    const Eigen::MatrixXd K = rrpcg::make_kinship(60, 17);
    const Eigen::VectorXd theta0 = some_theta(b, C);
    Eigen::VectorXd theta1 = theta0;
    theta1.array() += 0.05;  // the next iterate of a fit, nearby
    // Everything but theta, mode and starts is held fixed, so differences between two calls at one
    // theta come from the starts alone.
    auto eval = [&](const Eigen::VectorXd& t, bool full, const TestDayRRPCGSLQStarts& starts,
                    TestDayRRPCGSLQSolutions* solved) {
        return eval_test_day_rr_pcg_slq(d, K, t, 12, RR_PCG_SLQ_LANCZOS_STEPS, RR_PCG_SLQ_MAXIT, RR_PCG_SLQ_TOL,
                                        SEED, SLQ_PROBE_RADEMACHER, full, 0, starts, solved);
    };
    TestDayRRPCGSLQSolutions at0;
    ASSERT_TRUE(eval(theta0, true, {}, &at0).ok);
    // The least-squares solves cover each column of X and y, 3 columns here. The derivative solves
    // have one column per theta entry, 2 * 6 + 2 = 14.
    ASSERT_EQ(at0.gls.cols(), d.n_fixed + 1);
    ASSERT_EQ(at0.derivatives.cols(), rr_theta_size(b, C));

    // Unusable starts (wrong size, nothing) leave the cold evaluation to the bit.
    const Eigen::MatrixXd wrong = Eigen::MatrixXd::Ones(5, 2);
    const TestDayRRPCGSLQEval cold = eval(theta1, true, {}, nullptr);
    // The starts have 5 rows where the data has 300 records, so they must be passed over without
    // changing a bit.
    const TestDayRRPCGSLQEval ignored = eval(theta1, true, {&wrong, &wrong}, nullptr);
    ASSERT_TRUE(cold.ok && ignored.ok);
    EXPECT_EQ(ignored.logL, cold.logL);
    EXPECT_EQ(ignored.score, cold.score);
    EXPECT_EQ(ignored.AI, cold.AI);

    const TestDayRRPCGSLQEval warm = eval(theta1, true, {&at0.gls, &at0.derivatives}, nullptr);
    ASSERT_TRUE(warm.ok);
    EXPECT_LT(warm.gls_pcg_iterations, cold.gls_pcg_iterations);
    EXPECT_LT(warm.derivative_pcg_iterations, cold.derivative_pcg_iterations);
    EXPECT_EQ(warm.probe_pcg_iterations, cold.probe_pcg_iterations);  // probes start cold
    // Equal probe counts with the same seed give both runs the same probe noise, which is why the
    // score bound below can be far tighter than one standard error.
    EXPECT_EQ(warm.probes_used, cold.probes_used);
    // Both solve to a relative residual of 1e-5: their pieces agree far
    // inside the Monte-Carlo error.
    EXPECT_NEAR(warm.logL, cold.logL, 1e-6 * std::abs(cold.logL));
    EXPECT_LT((warm.Py - cold.Py).norm(), 1e-4 * cold.Py.norm());
    EXPECT_LT((warm.AI - cold.AI).norm(), 1e-4 * cold.AI.norm());
    EXPECT_LT((warm.score - cold.score).norm(), 1e-4 * cold.score.norm() + 1e-3 * cold.mc_score_se_max);

    // Started from its own solutions, an evaluation solves nothing again.
    TestDayRRPCGSLQSolutions at1;
    ASSERT_TRUE(eval(theta1, false, {}, &at1).ok);
    EXPECT_EQ(at1.derivatives.size(), 0);  // likelihood-only: no derivative solves
    // Same theta, so the stored solutions already meet the tolerance and no iteration is needed.
    // The derivative start may be null.
    const TestDayRRPCGSLQEval again = eval(theta1, false, {&at1.gls, nullptr}, nullptr);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.gls_pcg_iterations, 0);
}

}  // namespace
}  // namespace quennix
