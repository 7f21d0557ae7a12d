#include "reml_multi/pcg_slq_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "multi_fixtures.h"
#include "reml_multi/exact_reml.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// Related animals in pens that cross the families.
const Problem& pcg_problem() {
    static const Problem p = families_in_pens(120, 8, 300, 12, vec({50, 0.3}), vec({2, 1, 1.5}), 31);
    return p;
}

// The exact-AI estimate of the pcg_problem: a point where the true score vanishes.
const Eigen::VectorXd& optimum() {
    static const Eigen::VectorXd best = [] {
        multi_fixtures::TempLog t;
        const Problem& p = pcg_problem();
        return estimateVarianceByREML_Fast(p.kernels, p.X, p.y, {}, t.log, 30, STEP_DOGLEG).sigma;
    }();
    return best;
}

std::vector<Eigen::MatrixXf> pcg_single(const std::vector<Eigen::MatrixXd>& kernels) {
    std::vector<Eigen::MatrixXf> out;
    for (const auto& K : kernels) out.push_back(K.cast<float>());
    return out;
}

template <typename KernelMatrix>
MultiPCGSLQEval evaluate(const std::vector<KernelMatrix>& kernels, const Eigen::VectorXd& sigma, int min_probes,
                         bool derivatives, int hint = 0, SLQProbeDist dist = SLQ_PROBE_RADEMACHER,
                         int maxit = MULTI_PCG_SLQ_MAXIT, double tol = MULTI_PCG_SLQ_TOL) {
    const Problem& p = pcg_problem();
    return eval_multi_reml_pcg_slq(kernels, p.X, p.y, sigma, min_probes, MULTI_PCG_SLQ_LANCZOS_STEPS, maxit, tol,
                                   20260422ULL, dist, derivatives, hint);
}

// logL, P y, score and AI against the dense textbook formulas. The stochastic
// parts (log|V| and the traces of the score) may miss by 4 of their
// Monte-Carlo standard errors; the rest carries only the solver error, which
// at a relative residual of 1e-5 enters y'Py at second order and P y, the AI
// and the quadratic part of the score at first order (1e-4 relative leaves
// room for the conditioning of V). Single-precision kernels are compared with
// their own values widened to double and add float rounding (1e-5 relative).
TEST(MultiPcgSlqEvaluation, AgreesWithDenseFormulasWithinMonteCarloError) {
    const Problem& p = pcg_problem();
    const Eigen::VectorXd sigma = vec({1.6, 0.8, 1.7});
    struct Case {
        bool single_precision;
        SLQProbeDist dist;
        double rounding;
    };
    for (const Case& c : {Case{false, SLQ_PROBE_RADEMACHER, 1e-9}, Case{false, SLQ_PROBE_GAUSSIAN, 1e-9},
                          Case{true, SLQ_PROBE_RADEMACHER, 1e-5}}) {
        std::vector<Eigen::MatrixXd> kernels = p.kernels;
        if (c.single_precision)
            for (auto& K : kernels) K = K.cast<float>().cast<double>();
        const MultiPCGSLQEval e = c.single_precision ? evaluate(pcg_single(p.kernels), sigma, 48, true, 0, c.dist)
                                                     : evaluate(p.kernels, sigma, 48, true, 0, c.dist);
        ASSERT_TRUE(e.ok);
        const reference::DenseReml ref = reference::dense_reml(kernels, p.X, p.y, sigma);
        const double logL = ref.logL;
        EXPECT_GT(e.mc_logL_se, 0.0);
        EXPECT_NEAR(e.logL, logL, 4.0 * e.mc_logL_se + c.rounding * std::fabs(logL));

        const Eigen::VectorXd Py = reference::dense_P(reference::dense_V(kernels, sigma), p.X) * p.y;
        EXPECT_LT((e.Py - Py).norm(), 1e-4 * Py.norm());
        const Eigen::VectorXd& score = ref.score;
        const Eigen::MatrixXd& ai = ref.AI;
        EXPECT_LT((e.ai - ai).norm(), 1e-4 * ai.norm());
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(e.score[i], score[i], 4.0 * e.mc_score_se_max + 1e-4 * std::fabs(score[i])) << i;
        EXPECT_GT(e.mc_score_se_max, 0.0);
        EXPECT_EQ(e.probe_solves, e.probes_used);
        EXPECT_EQ(e.probe_solves_unconverged, 0);
    }
}

// With diagonal kernels V is diagonal with few distinct values: every Lanczos
// run from a Rademacher probe (z_i^2 = 1) meets them all within 30 steps, and
// its quadrature of z'log(V)z is log|V| itself, whatever the probe.
TEST(MultiPcgSlqEvaluation, DiagonalKernelsAndRademacherProbesGiveTheExactLogDeterminant) {
    const int n = 60;
    Eigen::MatrixXd K1 = Eigen::MatrixXd::Zero(n, n), K2 = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i) {
        K1(i, i) = 0.5 * (1 + i % 3);
        K2(i, i) = i % 2 ? 3.0 : 1.0;
    }
    const std::vector<Eigen::MatrixXd> kernels = {K1, K2};
    const Eigen::MatrixXd X = design(n, 41);
    const Eigen::VectorXd y = simulate_y(kernels, X, vec({1, 1}), vec({1, 1, 1}), 42);
    const Eigen::VectorXd sigma = vec({0.9, 0.4, 1.3});
    const MultiPCGSLQEval e = eval_multi_reml_pcg_slq(kernels, X, y, sigma, 5, 30, 500, 1e-5, 7ULL,
                                                      SLQ_PROBE_RADEMACHER, false, 0);
    ASSERT_TRUE(e.ok);
    EXPECT_NEAR(e.logL, reference::dense_reml(kernels, X, y, sigma).logL, 1e-10 * std::fabs(e.logL));
    EXPECT_LT(e.mc_logL_se, 1e-10 * std::fabs(e.logL));
}

TEST(MultiPcgSlqEvaluation, ProbeCountsFollowThePlan) {
    const Problem& p = pcg_problem();
    // At the maximum the score is all noise: the error target stays out of reach up to the cap.
    const MultiPCGSLQEval at_max = evaluate(p.kernels, optimum(), 3, true);
    ASSERT_TRUE(at_max.ok);
    EXPECT_EQ(at_max.probes_used, 37);
    EXPECT_TRUE(at_max.probe_cap_reached);

    // With a floor of 48 the count is one of the test points, far from the maximum too.
    std::set<int> test_points;
    for (int c = 48; c <= 192; c += 12) test_points.insert(c);
    for (const Eigen::VectorXd& sigma : {optimum(), vec({0.2, 0.2, 6.0})}) {
        const MultiPCGSLQEval e = evaluate(p.kernels, sigma, 48, true);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(test_points.count(e.probes_used), 1u) << e.probes_used;
        if (e.probe_cap_reached) {
            EXPECT_EQ(e.probes_used, 192);
        }
    }
    // A large score meets its target sooner.
    const MultiPCGSLQEval far = evaluate(p.kernels, vec({0.2, 0.2, 6.0}), 48, true);
    EXPECT_LT(far.probes_used, 192);
    EXPECT_FALSE(far.probe_cap_reached);

    // Without derivatives: exactly max(5, floor, hint) probes, nothing stochastic about the score.
    struct Case {
        int min_probes, hint, probes;
    };
    for (const Case& c : {Case{48, 60, 60}, Case{48, 0, 48}, Case{3, 0, 5}, Case{5, 37, 37}}) {
        const MultiPCGSLQEval e = evaluate(p.kernels, optimum(), c.min_probes, false, c.hint);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(e.probes_used, c.probes) << c.min_probes << " " << c.hint;
        EXPECT_FALSE(e.probe_cap_reached);
        EXPECT_EQ(e.mc_score_se_max, 0.0);
        EXPECT_EQ(e.score.size(), 0);
        EXPECT_EQ(e.ai.size(), 0);
        EXPECT_EQ(e.probe_solves, 0);
    }
}

// Common random numbers: a likelihood-only call with the probe count of a
// call with derivatives uses the very same probes and gives the same log|V|
// estimate; the same call twice gives the same numbers.
TEST(MultiPcgSlqEvaluation, SharedProbesGiveTheSameEstimate) {
    const Problem& p = pcg_problem();
    const Eigen::VectorXd sigma = vec({1.6, 0.8, 1.7});
    const MultiPCGSLQEval with = evaluate(p.kernels, sigma, 5, true);
    const MultiPCGSLQEval without = evaluate(p.kernels, sigma, 5, false, with.probes_used);
    ASSERT_TRUE(with.ok && without.ok);
    EXPECT_EQ(without.probes_used, with.probes_used);
    EXPECT_NEAR(without.logL, with.logL, 1e-12 * std::fabs(with.logL));
    EXPECT_NEAR(without.mc_logL_se, with.mc_logL_se, 1e-9 * with.mc_logL_se);

    const MultiPCGSLQEval again = evaluate(p.kernels, sigma, 5, true);
    EXPECT_EQ(again.logL, with.logL);
    EXPECT_EQ(again.score, with.score);
    EXPECT_EQ(again.ai, with.ai);
    EXPECT_EQ(again.probes_used, with.probes_used);
    // Another distribution draws other probes.
    EXPECT_NE(evaluate(p.kernels, sigma, 5, false, 0, SLQ_PROBE_GAUSSIAN).logL,
              evaluate(p.kernels, sigma, 5, false).logL);
}

// A memo carries the probes' log-determinants from a likelihood-only call to
// the call with derivatives at the same point, which then runs no Lanczos
// quadrature of its own: shifting every memo entry by 2 shifts its logL by
// exactly -1 and leaves score and AI alone. A call at another point starts
// over and replaces what the memo holds.
TEST(MultiPcgSlqEvaluation, LogDetMemoServesTheNextCallAtTheSamePoint) {
    const Problem& p = pcg_problem();
    const Eigen::VectorXd sigma = vec({1.6, 0.8, 1.7}), other = vec({1.2, 0.5, 2.0});
    auto call = [&](const Eigen::VectorXd& at, bool derivatives, int hint, SLQLogDetMemo* memo) {
        return eval_multi_reml_pcg_slq(p.kernels, p.X, p.y, at, 5, MULTI_PCG_SLQ_LANCZOS_STEPS, MULTI_PCG_SLQ_MAXIT,
                                       MULTI_PCG_SLQ_TOL, 20260422ULL, SLQ_PROBE_RADEMACHER, derivatives, hint, memo);
    };
    const MultiPCGSLQEval fresh = call(sigma, true, 0, nullptr);
    ASSERT_TRUE(fresh.ok);

    SLQLogDetMemo memo;
    ASSERT_TRUE(call(sigma, false, fresh.probes_used, &memo).ok);
    ASSERT_EQ(memo.log_dets.size(), static_cast<std::size_t>(fresh.probes_used));
    EXPECT_EQ(memo.sigma, sigma);
    const MultiPCGSLQEval same = call(sigma, true, 0, &memo);
    EXPECT_NEAR(same.logL, fresh.logL, 1e-12 * std::fabs(fresh.logL));

    for (double& v : memo.log_dets) v += 2.0;
    const MultiPCGSLQEval shifted = call(sigma, true, 0, &memo);
    ASSERT_TRUE(shifted.ok);
    EXPECT_NEAR(shifted.logL, fresh.logL - 1.0, 1e-12 * std::fabs(fresh.logL));
    EXPECT_NEAR(shifted.mc_logL_se, fresh.mc_logL_se, 1e-9 * fresh.mc_logL_se);
    EXPECT_EQ(shifted.score, fresh.score);
    EXPECT_EQ(shifted.ai, fresh.ai);

    const MultiPCGSLQEval elsewhere = call(other, false, 0, &memo);
    EXPECT_NEAR(elsewhere.logL, call(other, false, 0, nullptr).logL, 1e-12 * std::fabs(elsewhere.logL));
    EXPECT_EQ(memo.sigma, other);
}

TEST(MultiPcgSlqEvaluation, UnusableInputsAndSolvesFailTheEvaluation) {
    const Problem& p = pcg_problem();
    const Eigen::VectorXd sigma = vec({1.6, 0.8, 1.7});
    auto expect_failed = [](const MultiPCGSLQEval& e, const char* what) {
        EXPECT_FALSE(e.ok) << what;
        EXPECT_EQ(e.logL, -std::numeric_limits<double>::infinity()) << what;
        EXPECT_EQ(e.probes_used, 0) << what;
    };
    expect_failed(eval_multi_reml_pcg_slq(p.kernels, Eigen::MatrixXd(0, 2), Eigen::VectorXd(), sigma, 5, 30, 500,
                                          1e-5, 1ULL, SLQ_PROBE_RADEMACHER, true, 0),
                  "no records");
    expect_failed(eval_multi_reml_pcg_slq(p.kernels, Eigen::MatrixXd(p.y.size(), 0), p.y, sigma, 5, 30, 500, 1e-5,
                                          1ULL, SLQ_PROBE_RADEMACHER, true, 0),
                  "no fixed effect");
    // Solves cut off far above the tolerance: V^-1 X and V^-1 y are not good enough.
    expect_failed(evaluate(p.kernels, sigma, 5, true, 0, SLQ_PROBE_RADEMACHER, 2), "two PCG iterations");
    EXPECT_THROW(eval_multi_reml_pcg_slq(p.kernels, p.X.topRows(10), p.y, sigma, 5, 30, 500, 1e-5, 1ULL,
                                         SLQ_PROBE_RADEMACHER, false, 0),
                 std::invalid_argument);
    // sigma with K entries instead of K + 1.
    EXPECT_THROW(evaluate(p.kernels, vec({1.6, 1.7}), 5, true), std::invalid_argument);

    // A tolerance no solve can meet within 40 iterations: the fixed-effect and
    // derivative solves end within the accepted bound (1e-4), every probe
    // solve is counted as unconverged, and the evaluation stands.
    const MultiPCGSLQEval loose = evaluate(p.kernels, sigma, 5, true, 0, SLQ_PROBE_RADEMACHER, 40, 1e-30);
    ASSERT_TRUE(loose.ok);
    EXPECT_EQ(loose.probe_solves, loose.probes_used);
    EXPECT_EQ(loose.probe_solves_unconverged, loose.probes_used);
}

}  // namespace

}  // namespace quennix
