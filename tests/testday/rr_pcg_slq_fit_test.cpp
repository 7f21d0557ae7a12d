// The matrix-free test-day fit: its schedules, the noise rules of the shared
// loop on a scripted model, and a whole fit against the exact dense fit
// (itself checked against an independent REML maximum) on simulated curves.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <sstream>

#include "rr_fixture.h"
#include "test_util.h"
#include "testday/dense_rr_fit.h"
#include "testday/rr_fit_loop.h"
#include "testday/rr_pcg_slq_evaluation.h"
#include "testday/rr_pcg_slq_fit.h"
#include "testday/rr_run_kinship.h"
#include "testday/test_day_data.h"

namespace quennix {
namespace {

TEST(RRPCGSLQFit, ProbeScheduleAndPolishBudget) {
    struct Case {
        int floor_given, floor, cap;
    };
    for (const Case& c : {Case{3, 5, 101}, Case{5, 5, 101}, Case{48, 48, 320}, Case{20, 20, 160}, Case{400, 400, 400}}) {
        const TestDayRRProbeSchedule s = test_day_rr_probe_schedule(c.floor_given);
        EXPECT_EQ(s.floor, c.floor) << c.floor_given;
        EXPECT_EQ(s.cap, c.cap) << c.floor_given;
    }
    // Growth while 12 se > ||score||: 5, 13, 26, 52, 101 (the cap).
    const TestDayRRProbeSchedule s = test_day_rr_probe_schedule(5);
    std::vector<int> seen{5};
    for (int k = 0; k < 5; ++k) seen.push_back(s.grown(seen.back(), 1.0, 1.0));
    EXPECT_EQ(seen, (std::vector<int>{5, 13, 26, 52, 101, 101}));
    EXPECT_EQ(s.grown(13, 12.0, 1.0), 13);  // 12 se not above the norm
    EXPECT_EQ(s.grown(13, 1.0, 0.0), 13);   // an exact score
    struct Budget {
        int max_iter, budget;
    };
    for (const Budget& b : {Budget{3, 4}, Budget{30, 4}, Budget{40, 5}, Budget{95, 11}, Budget{96, 12}, Budget{500, 12}})
        EXPECT_EQ(test_day_rr_polish_budget(b.max_iter), b.budget) << b.max_iter;
}

// A concave quadratic with a stochastic face: its logL carries a fixed
// standard error, its score never gets below the scripted noise floor, and
// its probe count sits at the cap.
struct NoisyQuadratic {
    Eigen::Vector2d peak{1.0, -0.5};
    double logL_se = 0.05, score_se = 0.2;
    int probes = 40;
    double value(const Eigen::VectorXd& t) const { return -10.0 - 0.5 * (t - peak).squaredNorm(); }
    RRLoopModel model() const {
        RRLoopModel m;
        m.at_iterate = [this](const Eigen::VectorXd& t, double& logL, Eigen::VectorXd& g, Eigen::MatrixXd& AI) {
            logL = value(t);
            g = peak - t;
            AI = Eigen::Matrix2d::Identity();
            return true;
        };
        m.trial = [this](const Eigen::VectorXd& t, double& logL) {
            logL = value(t);
            return true;
        };
        m.noise.iterate = [this](double& s0, double& e, int& used) {
            s0 = logL_se;
            e = score_se;
            used = probes;
        };
        m.noise.trial_logL_se = [this] { return logL_se; };
        m.noise.after_score = [](double, double) {};
        m.noise.at_probe_cap = [] { return true; };
        return m;
    }
};

TEST(RRPCGSLQFit, ScriptedPlateauAtTheProbeCapAsksForThePolish) {
    for (RRStepRule rule : {RRStepRule::Dogleg, RRStepRule::LineSearch}) {
        SCOPED_TRACE(rule == RRStepRule::Dogleg ? "dogleg" : "line search");
        NoisyQuadratic q;
        std::ostringstream log;
        RRLoopSettings settings;
        settings.rule = rule;
        settings.method_name = rule == RRStepRule::Dogleg ? "dogleg" : "line-search";
        RRLoopResult r = run_rr_reml_loop(Eigen::Vector2d(0.0, 0.0), settings, q.model(), log);
        // The stochastic table: mcSE and m columns, 103 dashes; rows carry the figures.
        EXPECT_NE(log.str().find("      mcSE       m"), std::string::npos) << log.str();
        EXPECT_NE(log.str().find(std::string(103, '-') + "\n"), std::string::npos);
        ASSERT_FALSE(r.trace.empty());
        EXPECT_EQ(r.trace[0].probes_used, 40);
        EXPECT_EQ(r.trace[0].mc_score_se_max, 0.2);
        EXPECT_NEAR(r.trace[0].dLogL, 0.625, 1e-12);  // the trial's own gain, not the noise-adjusted one

        // A flat stochastic logL (trials 1e-4 below the iterate: accepted only
        // through the slack of three standard errors) and a score of 0.8,
        // between the practical threshold max(0.5, 6 e) = 0.6 and 12 e = 1.2:
        // no convergence test fires, and at iteration 10 the probe-cap rule
        // asks for the exact polish.
        NoisyQuadratic drift;
        drift.logL_se = 1.0;
        drift.score_se = 0.1;
        RRLoopModel m = drift.model();
        m.at_iterate = [&](const Eigen::VectorXd& t, double& logL, Eigen::VectorXd& g, Eigen::MatrixXd& AI) {
            logL = -1e3;
            g = Eigen::Vector2d(0.8, 0.0);
            AI = Eigen::Matrix2d::Identity() * 1e4;
            (void)t;
            return true;
        };
        m.trial = [](const Eigen::VectorXd&, double& logL) {
            logL = -1e3 - 1e-4;
            return true;
        };
        std::ostringstream log2;
        RRLoopSettings s2 = settings;
        s2.max_iter = 30;
        const RRLoopResult p = run_rr_reml_loop(Eigen::Vector2d(0.0, 0.0), s2, m, log2);
        EXPECT_TRUE(p.polish_requested) << log2.str();
        EXPECT_FALSE(p.converged);
        EXPECT_EQ(p.iterations, 10);
        EXPECT_TRUE(p.trace.back().accepted);  // accepted through the noise slack
        EXPECT_NE(log2.str().find("  → stochastic plateau at probe cap; switching to exact RR " +
                                  settings.method_name + " polish\n"),
                  std::string::npos);
    }
}

Eigen::MatrixXd grid_curves(const TestDayRRDenseEval& e) {
    const Eigen::Index b = e.Ka.rows();
    Eigen::MatrixXd out(11, 2);
    for (int i = 0; i < 11; ++i) {
        const double x = -1.0 + 0.2 * i;
        Eigen::VectorXd phi(b);
        for (Eigen::Index k = 0; k < b; ++k) phi[k] = rrfix::legendre_closed(static_cast<int>(k), x);
        out(i, 0) = phi.dot(e.Ka * phi);
        out(i, 1) = phi.dot(e.Kpe * phi);
    }
    return out;
}

// The simulated records read back as a data set of order 1 (yield, DIM,
// HTD as a factor; classes at the truth's breaks).
DenseTestDayRRData read_curves(const rrfix::Simulated& s) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    std::ostringstream quiet;
    return read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, 3, {3}, {}, 1,
                                       rrfix::order_one_truth().breaks, quiet);
}

// Every grid point of both curves within `share` of the exact fit's.
void expect_curves_near(const TestDayRRDenseEval& got_eval, const TestDayRRDenseEval& want_eval, double share) {
    const Eigen::MatrixXd want = grid_curves(want_eval), got = grid_curves(got_eval);
    for (Eigen::Index i = 0; i < got.rows(); ++i)
        for (Eigen::Index k = 0; k < 2; ++k) EXPECT_NEAR(got(i, k), want(i, k), share * want(i, k)) << i << ", " << k;
}

TEST(RRPCGSLQFit, ReachesTheExactOptimumOnSimulatedCurves) {
    const rrfix::Simulated s = rrfix::simulate_curves(60, 10, rrfix::order_one_truth(), 4701);
    const DenseTestDayRRData data = read_curves(s);
    std::ostringstream quiet;
    const Eigen::MatrixXd Kr = build_rr_record_kinship(s.A, data);
    const TestDayRRDenseFit exact = fit_test_day_rr_dense(data, Kr, 100, quiet);
    ASSERT_TRUE(exact.ok && exact.converged);

    const Eigen::MatrixXf Af = s.A.cast<float>();
    for (RRStepRule rule : {RRStepRule::Dogleg, RRStepRule::LineSearch}) {
        double float_logL = 0.0;
        for (bool single : {true, false}) {
            SCOPED_TRACE(std::string(rule == RRStepRule::Dogleg ? "dogleg" : "line search") +
                         (single ? " float" : " double"));
            std::ostringstream log;
            const TestDayRRDenseFit fit =
                single ? fit_test_day_rr_dense_pcg_slq(data, Af, 30, 48, 30, 500, 1e-5, SLQ_PROBE_RADEMACHER,
                                                       20260422ULL, log, rule)
                       : fit_test_day_rr_dense_pcg_slq(data, s.A, 30, 48, 30, 500, 1e-5, SLQ_PROBE_RADEMACHER,
                                                       20260422ULL, log, rule);
            ASSERT_TRUE(fit.ok) << log.str();
            // 48 probes to start, 320 at the cap: the shared probes leave the
            // stochastic optimum off the exact one by their error of the
            // score, so the bounds are those of that noise (1e-2 needs about
            // 1,000 probes, the test below).
            EXPECT_LE(fit.logL, exact.logL + 1e-6);
            EXPECT_NEAR(fit.logL, exact.logL, 0.05) << log.str();
            expect_curves_near(fit.eval, exact.eval, 0.1);
            if (single) float_logL = fit.logL;
            else EXPECT_NEAR(fit.logL, float_logL, 0.05);
            ASSERT_FALSE(fit.trace.empty());
            EXPECT_GT(fit.trace.front().probes_used, 0);
        }
    }
}

TEST(RRPCGSLQFit, WithEnoughProbesTheFinalLogLIsWithinOneHundredthOfTheExactOptimum) {
    // The accuracy target (final logL within 1e-2 of the exact optimum, every
    // curve within 2 %) holds at 1,000 probes, not at the default floor of 48,
    // and that is accepted, not a fault to mend: all evaluations of a fit share
    // their probes, so the stochastic optimum sits off the exact one by the
    // probes' error of the score, a logL shortfall of about n_theta / (2 m)
    // times the probes' share of variance whatever the number of records.
    // With 48 probes (cap 320) the final logL lands 0.003 to 0.02 below the
    // exact optimum on these data and the curves within 3 to 4 %. The fit
    // keeps its probe schedule and shared probes as they are; a breeder who
    // needs the tighter figures raises --hutch-score, as this test does
    // (1,667 records: 250 cows with 3 to 10 test days).
    const rrfix::Simulated s = rrfix::simulate_curves(300, 50, rrfix::order_one_truth(), 4701);
    const DenseTestDayRRData data = read_curves(s);
    std::ostringstream quiet;
    ASSERT_GT(data.n_records, 1600);
    const TestDayRRDenseFit exact = fit_test_day_rr_dense(data, build_rr_record_kinship(s.A, data), 100, quiet);
    ASSERT_TRUE(exact.ok && exact.converged);

    std::ostringstream log;
    const TestDayRRDenseFit fit = fit_test_day_rr_dense_pcg_slq(data, Eigen::MatrixXf(s.A.cast<float>()), 30, 1000,
                                                                30, 500, 1e-5, SLQ_PROBE_RADEMACHER, 20260422ULL, log,
                                                                RRStepRule::Dogleg);
    ASSERT_TRUE(fit.ok) << log.str();
    EXPECT_LE(fit.logL, exact.logL + 1e-6);
    EXPECT_GE(fit.logL, exact.logL - 1e-2) << log.str();
    expect_curves_near(fit.eval, exact.eval, 0.02);
    ASSERT_FALSE(fit.trace.empty());
    EXPECT_EQ(fit.trace.back().probes_used, 1000);
}

// The run's kinship read in float32 is widened to double once, by the fit's
// exact steps, and the same matrix is what the prediction reads afterwards;
// the fit on it equals the fit on the plain matrices to the bit.
TEST(RRPCGSLQFit, TheRunKinshipIsWidenedOnceForTheExactStepsAndThePrediction) {
    const rrfix::Simulated s = rrfix::simulate_curves(30, 5, rrfix::order_one_truth(), 77);
    const DenseTestDayRRData data = read_curves(s);
    const Eigen::MatrixXf Af = s.A.cast<float>();
    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "float" : "double");
        std::ostringstream quiet;
        const TestDayRRDenseFit plain =
            single ? fit_test_day_rr_dense_pcg_slq(data, Af, 3, 5, 10, 500, 1e-5, SLQ_PROBE_RADEMACHER, 3ULL, quiet,
                                                   RRStepRule::Dogleg)
                   : fit_test_day_rr_dense_pcg_slq(data, s.A, 3, 5, 10, 500, 1e-5, SLQ_PROBE_RADEMACHER, 3ULL, quiet,
                                                   RRStepRule::Dogleg);
        ASSERT_TRUE(plain.ok);
        RRRunKinship K = single ? RRRunKinship(Eigen::MatrixXf(Af)) : RRRunKinship(Eigen::MatrixXd(s.A));
        EXPECT_EQ(K.read_single(), single);
        EXPECT_EQ(K.holds_double(), !single);
        const TestDayRRDenseFit run = fit_test_day_rr_dense_pcg_slq(data, K, 3, 5, 10, 500, 1e-5,
                                                                    SLQ_PROBE_RADEMACHER, 3ULL, quiet,
                                                                    RRStepRule::Dogleg);
        ASSERT_TRUE(run.ok);
        EXPECT_EQ(run.theta, plain.theta);
        EXPECT_EQ(run.logL, plain.logL);
        EXPECT_EQ(run.eval.Py, plain.eval.Py);
        ASSERT_EQ(run.trace.size(), plain.trace.size());
        for (std::size_t k = 0; k < run.trace.size(); ++k) EXPECT_EQ(run.trace[k].logL, plain.trace[k].logL) << k;
        // After the fit the run holds the double kinship only, widened element
        // by element, and hands the same matrix out again.
        EXPECT_TRUE(K.holds_double());
        EXPECT_EQ(K.single_precision().size(), 0);
        const Eigen::MatrixXd* first = &K.double_precision();
        EXPECT_EQ(&K.double_precision(), first);
        EXPECT_EQ(*first, single ? Eigen::MatrixXd(Af.cast<double>()) : s.A);
    }
}

TEST(RRPCGSLQFit, ProbeSolvesAtTheIterationLimitAreAWarning) {
    // 40 iterations meet the 1e-4 bound of the GLS and derivative solves but
    // never the 1e-12 tolerance: every probe solve stops at the limit.
    const rrfix::Simulated s = rrfix::simulate_curves(30, 5, rrfix::order_one_truth(), 77);
    const DenseTestDayRRData data = read_curves(s);
    std::ostringstream quiet;
    const TestDayRRDenseFit fit = fit_test_day_rr_dense_pcg_slq(data, s.A, 3, 5, 30, 40, 1e-12,
                                                                SLQ_PROBE_RADEMACHER, 1ULL, quiet, RRStepRule::Dogleg);
    ASSERT_TRUE(fit.ok);
    ASSERT_FALSE(fit.trace.empty());
    bool found = false;
    for (const std::string& w : fit.warnings)
        found = found || w.find("Hutchinson probe solves stopped at the 40-iteration limit") != std::string::npos;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quennix
