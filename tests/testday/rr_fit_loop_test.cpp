// The test-day REML loop on scripted models: a concave quadratic whose AI is
// twice its curvature (so every step is half a Newton step and the loop needs
// many iterations), with trials that fail, return NaN or a chosen value.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "testday/rr_fit_loop.h"

namespace quennix {
namespace rr_fit_loop_test {

// logL = L0 - (theta - theta*)' H (theta - theta*) / 2, AI = ai_scale H.
struct Quadratic {
    Eigen::VectorXd optimum;
    Eigen::MatrixXd H;
    double L0 = -1000.0;
    double ai_scale = 2.0;
    // Called before every trial with (iteration, trial number within it);
    // returns false to fail the trial; may overwrite the value.
    std::function<bool(int, int, double&)> script;
    int iteration = 0;
    int trial_in_iteration = 0;
    int trials = 0;

    double value(const Eigen::VectorXd& t) const {
        const Eigen::VectorXd d = t - optimum;
        return L0 - 0.5 * d.dot(H * d);
    }
    RRLoopModel model() {
        RRLoopModel m;
        m.at_iterate = [this](const Eigen::VectorXd& t, double& logL, Eigen::VectorXd& g, Eigen::MatrixXd& AI) {
            ++iteration;
            trial_in_iteration = 0;
            logL = value(t);
            g = H * (optimum - t);
            AI = ai_scale * H;
            return true;
        };
        m.trial = [this](const Eigen::VectorXd& t, double& logL) {
            ++trials;
            logL = value(t);
            return script ? script(iteration, ++trial_in_iteration, logL) : true;
        };
        return m;
    }
};

Quadratic quadratic(double distance) {
    Quadratic q;
    q.optimum = Eigen::Vector3d(0.3, -0.2, 1.0);
    Eigen::MatrixXd H(3, 3);
    H << 2, 0.5, 0, 0.5, 1, 0.2, 0, 0.2, 3;
    q.H = H;
    q.L0 = -1.0;  // small, so the relative logL change tracks the gain
    (void)distance;
    return q;
}

Eigen::VectorXd start_at(const Quadratic& q, double distance) {
    return q.optimum + distance * Eigen::Vector3d(1, -1, 0.5);
}

RRLoopResult run(Quadratic& q, const Eigen::VectorXd& theta0, RRStepRule rule, int max_iter = 100,
                 int offset = 0, const std::string& prefix = "") {
    std::ostringstream log;
    return run_rr_reml_loop(theta0, {rule, max_iter, offset, prefix}, q.model(), log);
}

double first_radius(const Quadratic& q, const Eigen::VectorXd& theta0) {
    // max(|(AI + r I)^-1 g|, 0.5), r = 1e-8 max(mean |AI_ii|, 1).
    Eigen::MatrixXd A = q.ai_scale * q.H;
    const double r = 1e-8 * std::max(A.diagonal().cwiseAbs().mean(), 1.0);
    A.diagonal().array() += r;
    return std::max((A.inverse() * (q.H * (q.optimum - theta0))).norm(), 0.5);
}

TEST(RRFitLoop, BothRulesReachTheOptimumOfAConcaveQuadratic) {
    for (RRStepRule rule : {RRStepRule::Dogleg, RRStepRule::LineSearch}) {
        SCOPED_TRACE(rule == RRStepRule::Dogleg ? "dogleg" : "line search");
        Quadratic q = quadratic(0);
        const RRLoopResult r = run(q, start_at(q, 2.0), rule);
        EXPECT_TRUE(r.converged);
        EXPECT_FALSE(r.practical_plateau);
        EXPECT_EQ(r.convergence_reason, "strict log-likelihood and score convergence");
        EXPECT_GE(r.iterations, 3);
        EXPECT_EQ(static_cast<int>(r.trace.size()), r.iterations);
        EXPECT_LT((q.H * (r.theta - q.optimum)).norm(), 2e-3);  // the score at the end
        for (const TestDayRRIterRecord& row : r.trace) {
            EXPECT_TRUE(row.accepted);
            EXPECT_EQ(row.accepted_reason, rule == RRStepRule::Dogleg ? "dogleg" : "line_search");
            EXPECT_GT(row.dLogL, 0.0);
            EXPECT_TRUE(std::isnan(row.mc_score_se_max));
            EXPECT_EQ(row.probes_used, 0);
            if (rule == RRStepRule::LineSearch) {
                EXPECT_TRUE(std::isnan(row.rho));
                EXPECT_TRUE(std::isnan(row.trust_radius));
            } else {
                // rho of a half-Newton step on the quadratic: 1.5.
                EXPECT_NEAR(row.rho, 1.5, 1e-6);
            }
        }
    }
}

TEST(RRFitLoop, IterationBudgetBelowThreeStillRunsThree) {
    for (int max_iter : {0, 1, 2}) {
        Quadratic q = quadratic(0);
        const RRLoopResult r = run(q, start_at(q, 2.0), RRStepRule::Dogleg, max_iter);
        EXPECT_EQ(r.iterations, 3);
        EXPECT_EQ(r.trace.size(), 3u);
        EXPECT_FALSE(r.converged);
        EXPECT_TRUE(r.convergence_reason.empty());
    }
}

TEST(RRFitLoop, RadiusShrinksOnRejectionAndGrowsOnAGoodStep) {
    Quadratic q = quadratic(0);
    const Eigen::VectorXd theta0 = start_at(q, 20.0);
    const double r0 = first_radius(q, theta0);
    // The first two trials fail: the radius shrinks to r0 / 16 before the third
    // is accepted on the boundary with rho 1.5 > 0.75, which doubles it.
    q.script = [](int iteration, int trial, double&) { return !(iteration == 1 && trial <= 2); };
    const RRLoopResult r = run(q, theta0, RRStepRule::Dogleg, 3);
    ASSERT_GE(r.trace.size(), 2u);
    EXPECT_NEAR(r.trace[0].trust_radius, r0 / 16.0, 1e-9 * r0);
    EXPECT_NEAR(r.trace[0].step_norm, r0 / 16.0, 1e-9 * r0);
    EXPECT_NEAR(r.trace[1].trust_radius, r0 / 8.0, 1e-9 * r0);
    // A NaN logL rejects just as a failed trial does.
    Quadratic n = quadratic(0);
    n.script = [](int iteration, int trial, double& v) {
        if (iteration == 1 && trial <= 2) v = std::nan("");
        return true;
    };
    const RRLoopResult rn = run(n, theta0, RRStepRule::Dogleg, 3);
    EXPECT_NEAR(rn.trace[0].trust_radius, r0 / 16.0, 1e-9 * r0);
}

TEST(RRFitLoop, ModestStepInsideTheRadiusKeepsIt) {
    // rho in (1e-4, 0.75) and a step shorter than 0.8 r: the radius stays.
    // AI = 4 H: a quarter Newton step with rho = (1/4 - 1/32) / (1/4 - 1/8) = 1.75,
    // so lower the trial's value to bring rho to about 0.5.
    Quadratic q = quadratic(0);
    q.ai_scale = 4.0;
    const Eigen::VectorXd theta0 = start_at(q, 0.05);  // Newton length well inside 0.5
    double start_logL = q.value(theta0);
    q.script = [&](int iteration, int, double& v) {
        if (iteration == 1) v = start_logL + 0.5 * (v - start_logL) / 1.75;
        return true;
    };
    const RRLoopResult r = run(q, theta0, RRStepRule::Dogleg, 3);
    ASSERT_GE(r.trace.size(), 2u);
    EXPECT_NEAR(r.trace[0].rho, 0.5, 1e-6);
    EXPECT_EQ(r.trace[0].trust_radius, 0.5);
    EXPECT_EQ(r.trace[1].trust_radius, 0.5);
}

TEST(RRFitLoop, RejectedIterationEndsAfterTheDiagonalFallback) {
    const Eigen::VectorXd far(Eigen::Vector3d(3, 3, 3));
    struct Case {
        const char* name;
        RRStepRule rule;
        int failing_trials;          // of the first iteration (fallback trials included)
        int trials_expected;         // trial evaluations in all
        const char* reason;
        bool accepted;
    };
    const Case cases[] = {
        {"dogleg, fallback fails too", RRStepRule::Dogleg, 1000, 12 + 10, "rejected", false},
        {"dogleg, fallback accepted", RRStepRule::Dogleg, 12, 13, "diag_fallback", true},
        {"line search, fallback fails too", RRStepRule::LineSearch, 1000, 20 + 10, "rejected", false},
        {"line search, fallback accepted", RRStepRule::LineSearch, 20, 21, "diag_fallback", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string prefix : {"", "exact_"}) {
            Quadratic q = quadratic(0);
            const int failing = c.failing_trials;
            q.script = [failing](int, int trial, double&) { return trial > failing; };
            const RRLoopResult r = run(q, far, c.rule, 30, 0, prefix);
            EXPECT_EQ(q.trials, c.trials_expected);
            ASSERT_EQ(r.trace.size(), 1u);
            EXPECT_EQ(r.iterations, 1);
            EXPECT_EQ(r.trace[0].accepted_reason, prefix + c.reason);
            EXPECT_EQ(r.trace[0].accepted, c.accepted);
            EXPECT_FALSE(r.converged);
            if (c.accepted) {
                EXPECT_GT(r.trace[0].dLogL, 0.0);
                EXPECT_EQ(r.trace[0].alpha, 1.0);
                EXPECT_NE(r.theta, far);
            } else {
                EXPECT_EQ(r.trace[0].dLogL, 0.0);
                EXPECT_EQ(r.trace[0].step_norm, 0.0);
                EXPECT_TRUE(std::isnan(r.trace[0].rho));
                EXPECT_EQ(r.theta, far);
            }
            if (c.rule == RRStepRule::LineSearch) {
                EXPECT_TRUE(std::isnan(r.trace[0].trust_radius));
            }
            if (c.rule == RRStepRule::Dogleg && c.accepted) {
                // Bounded by the radius after 12 quarterings.
                EXPECT_NEAR(r.trace[0].trust_radius, first_radius(q, far) * std::pow(0.25, 12),
                            1e-12 * first_radius(q, far));
                EXPECT_GT(r.trace[0].rho, 1e-4);
            }
        }
    }
}

// The sparse fit's rules: an accepted diagonal step is applied and the loop
// goes on from it; a failed one goes on at the same theta with the shrunk
// radius; no table, no plateau stop, and the annotated Monte-Carlo columns.
TEST(RRFitLoop, SparseFitGoesOnAfterTheDiagonalFallback) {
    const Eigen::VectorXd far(Eigen::Vector3d(3, 3, 3));
    struct Case {
        const char* name;
        int failing_trials;  // of the first iteration (fallback trials included)
        const char* reason;
        bool moves;
    };
    for (const Case& c : {Case{"fallback accepted", 12, "diag_fallback", true},
                          Case{"fallback fails too", 22, "rejected", false}}) {
        SCOPED_TRACE(c.name);
        Quadratic q = quadratic(0);
        const int failing = c.failing_trials;
        q.script = [failing](int iteration, int trial, double&) { return iteration > 1 || trial > failing; };
        RRLoopModel m = q.model();
        Eigen::VectorXd theta_at_2;
        const auto at_iterate = m.at_iterate;
        m.at_iterate = [&](const Eigen::VectorXd& t, double& logL, Eigen::VectorXd& g, Eigen::MatrixXd& AI) {
            if (q.iteration == 1) theta_at_2 = t;
            return at_iterate(t, logL, g, AI);
        };
        m.annotate_row = [](TestDayRRIterRecord& row) {
            row.probes_used = 48;
            row.mc_score_se_max = 0.25;
        };
        RRLoopSettings settings{RRStepRule::Dogleg, 100, 0, ""};
        settings.log_table = false;
        settings.plateau_rule = false;
        settings.continue_after_fallback = true;
        std::ostringstream log;
        const RRLoopResult r = run_rr_reml_loop(far, settings, m, log);
        EXPECT_TRUE(log.str().empty());
        ASSERT_GT(r.trace.size(), 2u);
        EXPECT_EQ(r.trace[0].accepted_reason, c.reason);
        EXPECT_EQ(theta_at_2 != far, c.moves);
        EXPECT_EQ(r.trace[1].accepted_reason, "dogleg");
        if (!c.moves) {
            // The second iteration starts from the radius the rejections left.
            EXPECT_LT(r.trace[1].trust_radius, r.trace[0].trust_radius);
        }
        EXPECT_TRUE(r.converged);
        EXPECT_TRUE(r.convergence_reason.find("plateau") == std::string::npos);
        EXPECT_LT((r.theta - q.optimum).norm(), 1e-3);
        for (const TestDayRRIterRecord& row : r.trace) {
            EXPECT_EQ(row.probes_used, 48);
            EXPECT_EQ(row.mc_score_se_max, 0.25);
        }
    }
}

TEST(RRFitLoop, TinyScoreWithNoAcceptedStepIsStationary) {
    // Near the optimum, every trial of iteration 3 fails; the diagonal step cut
    // to the shrunk radius predicts no gain: "diag_pred_nonpos", and the point
    // counts as stationary (converged, no reason).
    Quadratic q = quadratic(0);
    q.script = [](int iteration, int, double&) { return iteration != 3; };
    const RRLoopResult r = run(q, start_at(q, 3e-5), RRStepRule::Dogleg);
    ASSERT_EQ(r.trace.size(), 3u);
    EXPECT_EQ(r.trace[2].accepted_reason, "diag_pred_nonpos");
    EXPECT_TRUE(r.converged);
    EXPECT_TRUE(r.convergence_reason.empty());
    // The same failure at iteration 2 is too early to call stationary.
    Quadratic early = quadratic(0);
    early.script = [](int iteration, int, double&) { return iteration != 2; };
    const RRLoopResult e = run(early, start_at(early, 3e-5), RRStepRule::Dogleg);
    EXPECT_EQ(e.trace.size(), 2u);
    EXPECT_FALSE(e.converged);
}

TEST(RRFitLoop, OffsetAndPrefixShiftTheRowsOnly) {
    for (RRStepRule rule : {RRStepRule::Dogleg, RRStepRule::LineSearch}) {
        Quadratic a = quadratic(0), b = quadratic(0);
        const RRLoopResult plain = run(a, start_at(a, 2.0), rule);
        const RRLoopResult shifted = run(b, start_at(b, 2.0), rule, 100, 20, "exact_");
        ASSERT_EQ(plain.trace.size(), shifted.trace.size());
        EXPECT_EQ(shifted.iterations, plain.iterations + 20);
        EXPECT_EQ(shifted.trace.front().iter, 21);
        EXPECT_EQ(plain.theta, shifted.theta);
        EXPECT_EQ(plain.convergence_reason, shifted.convergence_reason);
        for (std::size_t i = 0; i < plain.trace.size(); ++i) {
            EXPECT_EQ(shifted.trace[i].iter, plain.trace[i].iter + 20);
            EXPECT_EQ(shifted.trace[i].accepted_reason, "exact_" + plain.trace[i].accepted_reason);
        }
    }
}

// A model on a plateau: logL about 1e6, score norm 0.1, steps of 0.01, each
// trial 1e-3 up (relative change 1e-9), except a large gain at `jump`.
struct Plateau {
    int iteration = 0;
    int jump = -1;
    double current = 1e6;
    RRLoopModel model() {
        RRLoopModel m;
        m.at_iterate = [this](const Eigen::VectorXd&, double& logL, Eigen::VectorXd& g, Eigen::MatrixXd& AI) {
            ++iteration;
            logL = current;
            g = Eigen::Vector2d(0.1, 0.0);
            AI = 10.0 * Eigen::MatrixXd::Identity(2, 2);
            return true;
        };
        m.trial = [this](const Eigen::VectorXd&, double& logL) {
            logL = current + (iteration == jump ? 100.0 : 1e-3);
            current = logL;  // the accepted first trial is the next iterate
            return true;
        };
        return m;
    }
};

TEST(RRFitLoop, PlateauNeedsFiveSmallStepsFromIterationTen) {
    struct Case {
        RRStepRule rule;
        int jump;
        int expected_iterations;
        const char* reason;
    };
    const char* tr = "practical plateau convergence (stable LogL, small trust-region steps, and strongly reduced score)";
    const char* ls = "practical plateau convergence (stable LogL, small line-search steps, and strongly reduced score)";
    const Case cases[] = {
        {RRStepRule::Dogleg, -1, 10, tr},
        {RRStepRule::Dogleg, 7, 12, tr},  // the large step resets the count
        {RRStepRule::LineSearch, -1, 10, ls},
        {RRStepRule::LineSearch, 9, 14, ls},
    };
    for (const Case& c : cases) {
        Plateau p;
        p.jump = c.jump;
        std::ostringstream log;
        const RRLoopResult r = run_rr_reml_loop(Eigen::Vector2d(0, 0), {c.rule, 100, 0, ""}, p.model(), log);
        EXPECT_TRUE(r.converged);
        EXPECT_TRUE(r.practical_plateau);
        EXPECT_EQ(r.iterations, c.expected_iterations);
        EXPECT_EQ(r.convergence_reason, c.reason);
        EXPECT_NE(log.str().find("  → Practically converged (likelihood plateau + reduced score)\n"),
                  std::string::npos);
    }
}

TEST(RRFitLoop, LineSearchCapsTheNewtonStepAndAcceptsAnEqualLogL) {
    for (int n : {1, 2, 20}) {
        SCOPED_TRACE(n);
        int calls = 0;
        RRLoopModel m;
        // Flat curvature: the Newton step 1e3 g is far beyond the cap; every
        // trial returns exactly the current logL.
        m.at_iterate = [&](const Eigen::VectorXd&, double& logL, Eigen::VectorXd& g, Eigen::MatrixXd& AI) {
            ++calls;
            logL = -5.0;
            g = Eigen::VectorXd::Ones(n);
            AI = 1e-3 * Eigen::MatrixXd::Identity(n, n);
            return calls == 1;  // one iteration, then the loop ends
        };
        m.trial = [](const Eigen::VectorXd&, double& logL) {
            logL = -5.0;
            return true;
        };
        std::ostringstream log;
        const RRLoopResult r =
            run_rr_reml_loop(Eigen::VectorXd::Zero(n), {RRStepRule::LineSearch, 30, 0, ""}, m, log);
        ASSERT_EQ(r.trace.size(), 1u);
        const double cap = n >= 2 ? 8.0 * std::sqrt(double(n)) : 8.0;
        EXPECT_NEAR(rr_line_search_cap(n), cap, 1e-12);
        EXPECT_TRUE(r.trace[0].accepted);
        EXPECT_EQ(r.trace[0].alpha, 1.0);
        EXPECT_EQ(r.trace[0].dLogL, 0.0);
        EXPECT_NEAR(r.trace[0].step_norm, cap, 1e-9);
        EXPECT_NEAR(r.theta.norm(), cap, 1e-9);
    }
    EXPECT_NEAR(rr_line_search_cap(20), 35.7771, 1e-4);
}

TEST(RRFitLoop, FailedStartLeavesNoRow) {
    RRLoopModel m;
    m.at_iterate = [](const Eigen::VectorXd&, double&, Eigen::VectorXd&, Eigen::MatrixXd&) { return false; };
    m.trial = [](const Eigen::VectorXd&, double&) { return true; };
    std::ostringstream log;
    const RRLoopResult r = run_rr_reml_loop(Eigen::Vector2d(1, 2), {RRStepRule::Dogleg, 30, 20, ""}, m, log);
    EXPECT_TRUE(r.trace.empty());
    EXPECT_EQ(r.iterations, 21);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.theta, Eigen::Vector2d(1, 2));
}

}  // namespace
}  // namespace quennix
