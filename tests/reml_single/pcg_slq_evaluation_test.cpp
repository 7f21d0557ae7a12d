// The matrix-free evaluation of the PCG-SLQ method against dense textbook REML:
// on the exact-quadrature fixture log-likelihood, score, AI and standard errors must equal the dense formulas
// to rounding; on a genomic kinship the parts without traces must still agree
// to the solver tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "reml_reference.h"
#include "pcg_slq_fixture.h"
#include "reml_single/pcg_slq_derivatives.h"
#include "reml_single/pcg_slq_likelihood.h"

namespace quennix {

namespace {

using Data = remltest::RemlData;

Data exact_fixture(int n = 60) { return remltest::exact_quadrature_fixture(n); }

double rel(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

TEST(PcgSlqEvaluation, ExactFixtureEqualsDenseRemlAtFixedPairs) {
    const Data d = exact_fixture();
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    struct Case {
        const char* what;
        bool float_kernel;
        double tol;  // float products round y and the solve iterates to single precision
    };
    for (const Case& c : {Case{"float64", false, 1e-10}, Case{"float32", true, 2e-5}}) {
        SCOPED_TRACE(c.what);
        const PcgSlqKinship kin = c.float_kernel ? PcgSlqKinship(Kf) : PcgSlqKinship(d.K, PRECISION_FLOAT64);
        PcgSlqFit fit(kin, d.X, d.y, PcgSlqSettings{});
        precompute_slq_probes(fit);
        ASSERT_EQ(fit.probes.size(), 8u);
        for (const VariancePair pair : {VariancePair{0.8, 1.3}, VariancePair{0.2, 2.0}, VariancePair{1.5, 0.4}}) {
            SCOPED_TRACE(pair.sa2);
            const reference::DenseReml ref = reference::dense_reml(d.K, d.X, d.y, pair.sa2, pair.se2);

            const PcgSlqTrial trial = evaluate_trial(fit, pair.sa2, pair.se2);
            ASSERT_TRUE(trial.ok);
            EXPECT_LT(rel(trial.logL, ref.logL), c.tol);
            EXPECT_LT((trial.Py - ref.P * d.y).norm(), c.tol * (ref.P * d.y).norm());

            const PcgSlqCurrentEvaluation cur = evaluate_current_pair(fit, pair);
            EXPECT_LT(rel(cur.point.logL, ref.logL), c.tol);
            for (int i = 0; i < 2; ++i) {
                EXPECT_NEAR(cur.score(i), ref.score(i), c.tol * ref.score.norm());
                for (int j = 0; j < 2; ++j) EXPECT_LT(rel(cur.AI(i, j), ref.AI(i, j)), c.tol);
            }
            const Eigen::Vector2d newton = ref.AI.inverse() * ref.score;
            EXPECT_LT((cur.delta - newton).norm(), 10 * c.tol * newton.norm());
            const Eigen::Vector2d next = score_at_next_pair(fit, cur.point);
            EXPECT_LT((next - ref.score).norm(), c.tol * ref.score.norm() + 1e-9);

            const PcgSlqStandardErrors se = final_standard_errors(fit, pair);
            ASSERT_TRUE(se.ok);
            const Eigen::Matrix2d inv = ref.AI.inverse();
            const double t = pair.sa2 + pair.se2;
            const Eigen::Vector2d g(pair.se2 / (t * t), -pair.sa2 / (t * t));
            EXPECT_LT(rel(se.se_sa2, std::sqrt(inv(0, 0))), c.tol);
            EXPECT_LT(rel(se.se_se2, std::sqrt(inv(1, 1))), c.tol);
            EXPECT_LT(rel(se.se_h2, std::sqrt(g.dot(inv * g))), c.tol);
        }
    }
}

TEST(PcgSlqEvaluation, TrialRefusesNonPositivePairsAndLeavesTheFitAlone) {
    const Data d = exact_fixture(30);
    const PcgSlqKinship kin(d.K, PRECISION_FLOAT64);
    PcgSlqFit fit(kin, d.X, d.y, PcgSlqSettings{});
    precompute_slq_probes(fit);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const VariancePair pair : {VariancePair{0.0, 1.0}, VariancePair{-1.0, 1.0}, VariancePair{1.0, 0.0},
                                    VariancePair{nan, 1.0}, VariancePair{1.0, -nan}}) {
        const PcgSlqTrial t = evaluate_trial(fit, pair.sa2, pair.se2);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.logL, -std::numeric_limits<double>::infinity());
        EXPECT_EQ(t.VinvX.size() + t.S.size() + t.Vinv_y.size() + t.Py.size() + t.beta.size(), 0);
    }
    // Warm starts only move with the current pair; a trial reads copies.
    evaluate_current_pair(fit, {0.5, 1.0});
    const Eigen::MatrixXd warm = fit.warm_cols_y;
    const PcgSlqTrial a = evaluate_trial(fit, 0.9, 0.9), b = evaluate_trial(fit, 0.9, 0.9);
    EXPECT_EQ(fit.warm_cols_y, warm);
    EXPECT_EQ(a.logL, b.logL);
    EXPECT_EQ(a.Py, b.Py);
}

// A column of zeros makes X'V^-1X singular: the one 1e-10 ridge rescues it.
TEST(PcgSlqEvaluation, SingularDesignIsRidgedOnce) {
    Data d = exact_fixture(30);
    d.X.conservativeResize(Eigen::NoChange, 3);
    d.X.col(2).setZero();
    const PcgSlqKinship kin(d.K, PRECISION_FLOAT64);
    PcgSlqFit fit(kin, d.X, d.y, PcgSlqSettings{});
    precompute_slq_probes(fit);
    const PcgSlqTrial t = evaluate_trial(fit, 0.5, 1.0);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.S(2, 2), 1e-10);
    EXPECT_NO_THROW(evaluate_current_pair(fit, {0.5, 1.0}));
}

// An S that no ridge makes factorisable (NaN here): the trial is not ok with
// its VinvX and S kept, the current pair is a numerical failure, and the final
// pass reports standard errors as NaN instead of numbers from a bad factor.
TEST(PcgSlqEvaluation, UnfactorisableSIsReportedNotUsed) {
    Data d = exact_fixture(30);
    d.X(3, 1) = std::numeric_limits<double>::quiet_NaN();
    const PcgSlqKinship kin(d.K, PRECISION_FLOAT64);
    PcgSlqFit fit(kin, d.X, d.y, PcgSlqSettings{});
    precompute_slq_probes(fit);
    const PcgSlqTrial t = evaluate_trial(fit, 0.5, 1.0);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.logL, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(t.S.rows(), 2);
    EXPECT_EQ(t.Py.size(), 0);
    try {
        evaluate_current_pair(fit, {0.5, 1.0});
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_STREQ(e.what(), "Tolvary_PCG_SLQ: LLT(S) failed");
    }
    const PcgSlqStandardErrors se = final_standard_errors(fit, {0.5, 1.0});
    EXPECT_FALSE(se.ok);
    EXPECT_TRUE(std::isnan(se.se_sa2) && std::isnan(se.se_se2) && std::isnan(se.se_h2));
}

// On a genomic kinship the traces are estimates, but the average information,
// y'Py and log|X'V^-1X| involve no trace and must match the dense values to the
// solver tolerance; log|V| must be within its Monte-Carlo error.
TEST(PcgSlqEvaluation, GenomicKinshipMatchesDenseWhereNoTraceIsEstimated) {
    const int n = 120;
    const remltest::RemlData d = remltest::simulate(n, 1, 0.6, 0.9, 5);
    const Eigen::MatrixXd& K = d.K;
    const Eigen::MatrixXd& X = d.X;
    const Eigen::VectorXd& y = d.y;
    const PcgSlqKinship kin(K, PRECISION_FLOAT64);
    PcgSlqFit fit(kin, X, y, PcgSlqSettings{});
    precompute_slq_probes(fit);
    const VariancePair pair{0.6, 0.9};
    const reference::DenseReml ref = reference::dense_reml(K, X, y, pair.sa2, pair.se2);
    const PcgSlqCurrentEvaluation cur = evaluate_current_pair(fit, pair);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_LT(rel(cur.AI(i, j), ref.AI(i, j)), 1e-5);

    const Eigen::MatrixXd V = pair.sa2 * K + pair.se2 * Eigen::MatrixXd::Identity(n, n);
    const double logdet_exact = std::log(V.determinant());
    const double logdet_slq = slq_traces(fit.probes, pair).logdet_V;
    EXPECT_LT(rel(cur.point.logL + 0.5 * logdet_slq, ref.logL + 0.5 * logdet_exact), 1e-6);
    EXPECT_NEAR(logdet_slq, logdet_exact, 0.05 * std::abs(logdet_exact));
    EXPECT_GT(fit.pcg_iters_total, 0);
}

}  // namespace

}  // namespace quennix
