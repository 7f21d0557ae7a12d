// The shared REML step controller (dogleg, trust region, line search, driver)
// on a concave quadratic log-likelihood whose maximiser is known in closed
// form: logL = top - (s - opt)' H (s - opt) / 2, score H (opt - s), AI = H.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numerics/line_search.h"
#include "numerics/reml_driver.h"
#include "numerics/trust_region.h"

namespace quennix {

namespace {

// H has determinant 4 * 1 - 1 * 1 = 3 and a positive diagonal, so it is positive definite and the
// maximum is unique. The AI matrix is the exact negative Hessian, so a full Newton step from any
// point lands on the optimum: at (0, 0) the score is (6, 3), and solving with H gives (1, 2).
// Further iterations therefore come from the controller's caps and stopping rules, not from a poor
// model.
struct Quadratic {
    Eigen::Matrix2d H = (Eigen::Matrix2d() << 4.0, 1.0, 1.0, 1.0).finished();
    Eigen::Vector2d optimum{1.0, 2.0};
    double top = -100.0;
    bool nan_trials = false;  // trial points (no AI asked) give NaN
    int trials = 0;

    // At (0, 0) d is (-1, -2) and H d is (-6, -3), so d'Hd is 12 and the value is -106.
    double logL(const Eigen::VectorXd& s) const {
        const Eigen::VectorXd d = s - optimum;
        return top - 0.5 * d.dot(H * d);
    }
    // The returned callable keeps a pointer to this object, so the object must outlive it and stay
    // in place; that is also how trials can be read after a run. The unnamed int argument has no
    // effect because the function is exact.
    RemlEvaluator evaluator() {
        return [this](const Eigen::VectorXd& s, bool want_ai, int) {
            RemlEvaluation e;
            e.ok = true;
            if (!want_ai) ++trials;
            // Evaluations that ask for the AI matrix stay finite even with nan_trials set, so the
            // driver can start an iteration and meets NaN only when it judges a step.
            e.logL = !want_ai && nan_trials ? std::numeric_limits<double>::quiet_NaN() : logL(s);
            // Trials leave score and ai unfilled, so a step rule may use nothing but logL from
            // them.
            if (want_ai) {
                e.score = H * (optimum - s);
                e.ai = H;
            }
            return e;
        };
    }
};

RemlDriverSettings quadratic_settings() {
    RemlDriverSettings s;
    s.max_iter = 50;
    s.floors = Eigen::Vector2d(1e-6, 1e-6);
    // Near the maximum logL is flat: an error of 1e-5 in the first component costs only 0.5 * 4 *
    // 1e-10 = 2e-10. The tolerance has to lie well below that for sigma to be checked to 1e-5.
    s.stop.logl_tol = 1e-12;
    return s;
}

TEST(RemlController, EveryPresetReachesTheClosedFormMaximum) {
    struct Case {
        std::string name;
        RemlStepPhase phase;
    };
    const std::vector<Case> cases = {
        {"uncapped, diagonal fallback", make_trust_region_phase(trust_region_uncapped_with_diagonal_fallback())},
        {"capped at 64", make_trust_region_phase(trust_region_capped_at_64())},
        {"relative, capped at 4", make_trust_region_phase(trust_region_relative_capped_at_4())},
        {"relative, keeping 1 %", make_trust_region_phase(trust_region_relative_keeping_one_percent())},
        {"capped Newton line search", make_line_search_phase(line_search_capped_newton(), true)},
        {"line search skipping the floor", make_line_search_phase(line_search_skipping_the_floor(), false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quadratic q;
        // A far start: the relative metric needs several capped steps.
        const RemlDriverState st =
            run_reml_driver(q.evaluator(), Eigen::Vector2d(20.0, 0.05), "start", quadratic_settings(), c.phase);
        ASSERT_TRUE(st.ok);
        EXPECT_TRUE(st.converged);
        EXPECT_NEAR(st.sigma[0], 1.0, 1e-5);
        EXPECT_NEAR(st.sigma[1], 2.0, 1e-5);
        EXPECT_NEAR(st.logL, q.top, 1e-9);
        EXPECT_EQ(st.label, "start");
        EXPECT_EQ(static_cast<int>(st.trace.size()), st.iterations);
    }
}

TEST(RemlController, AStepTowardsAFloorStopsShortOfIt) {
    // The maximum lies below the first component's floor: the whole Newton step
    // would cross it, so the trust region keeps the stated share of the way.
    struct Case {
        std::string name;
        TrustRegionSettings settings;
        double floor;
        double expected;  // of component 0 after one step from 1
    };
    // In the first case the floor is 0.5 away and 95 % of that is 0.475, which leaves 0.525. In
    // the second, 1 % of the starting value 1 is 0.01.
    const std::vector<Case> cases = {
        {"95 % of the way to the floor", trust_region_capped_at_64(), 0.5, 1.0 - 0.95 * 0.5},
        {"keeps 1 % of its value", trust_region_relative_keeping_one_percent(), 0.0, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quadratic q;
        q.H = Eigen::Matrix2d::Identity();
        q.optimum = Eigen::Vector2d(-3.0, 1.0);
        const Eigen::VectorXd sigma = Eigen::Vector2d(1.0, 1.0), floors = Eigen::Vector2d(c.floor, c.floor);
        const Eigen::VectorXd score = q.H * (q.optimum - sigma);
        const Eigen::MatrixXd ai = q.H;
        // H is the identity, so the Newton step equals the score, (-4, 0), and taken whole it
        // would carry component 0 from 1 to -3.
        const Eigen::VectorXd newton = score;
        const std::vector<int> free = {0, 1};
        TrustRegionController controller(c.settings);
        const TrustRegionStart at{sigma, floors, q.logL(sigma), score, ai, newton, free};
        const TrustRegionStep step = controller.step(at, [&q](const Eigen::VectorXd& s, double& logL) {
            logL = q.logL(s);
            return true;
        });
        ASSERT_TRUE(step.accepted);
        // The shortened step already improves logL, from -108 to about -106.21 in the first case
        // and -104.53 in the second, so no fallback is needed.
        EXPECT_FALSE(step.by_fallback);
        EXPECT_NEAR(step.sigma[0], c.expected, 1e-12);
        // This component starts at its optimum with a zero score, so shortening the other one must
        // not disturb it.
        EXPECT_NEAR(step.sigma[1], 1.0, 1e-12);
    }
}

TEST(RemlController, NotANumberRejectsEveryTrialAndNeverConverges) {
    struct Case {
        std::string name;
        RemlStepPhase phase;
        RejectedStep on_rejected;
    };
    const std::vector<Case> cases = {
        {"trust region", make_trust_region_phase(trust_region_uncapped_with_diagonal_fallback()),
         RejectedStep::StopConvergedIfScoreSmall},
        {"line search", make_line_search_phase(line_search_skipping_the_floor(), false),
         RejectedStep::StopAfterChangeTest},
        {"relative trust region", make_trust_region_phase(trust_region_relative_capped_at_4()),
         RejectedStep::StopAfterChangeTest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Quadratic q;
        q.nan_trials = true;
        RemlDriverSettings s = quadratic_settings();
        s.max_iter = 4;
        s.stop.on_rejected = c.on_rejected;
        // With each step rejected sigma stays put and logL is the same in successive rows; that
        // zero change must not pass for convergence.
        s.stop.measure = LoglChange::AbsoluteBetweenRows;
        // At (0.5, 0.5) the score is (3.5, 2), far from zero, so the small-score rule has no
        // ground to report convergence either.
        const RemlDriverState st = run_reml_driver(q.evaluator(), Eigen::Vector2d(0.5, 0.5), "s", s, c.phase);
        EXPECT_FALSE(st.converged);
        // Without this check the test could pass without a single NaN trial having been evaluated.
        EXPECT_GT(q.trials, 0);
        for (const RemlIterationRecord& r : st.trace) EXPECT_FALSE(r.accepted);
        EXPECT_EQ(st.sigma, Eigen::VectorXd(Eigen::Vector2d(0.5, 0.5)));
    }
    // NaN at the start of every iteration: no evaluation counts, nothing converges.
    Quadratic bad;
    const RemlEvaluator nan_everywhere = [&bad](const Eigen::VectorXd& s, bool want_ai, int probes) {
        // Only logL is spoiled; ok, score and ai stay usable, so the driver has to refuse the
        // evaluation on logL alone.
        RemlEvaluation e = bad.evaluator()(s, want_ai, probes);
        e.logL = std::numeric_limits<double>::quiet_NaN();
        return e;
    };
    const RemlDriverState st = run_reml_driver(nan_everywhere, Eigen::Vector2d(0.5, 0.5), "s", quadratic_settings(),
                                               make_trust_region_phase(trust_region_capped_at_64()));
    EXPECT_FALSE(st.ok);
    EXPECT_FALSE(st.converged);
    EXPECT_TRUE(st.trace.empty());
}

TEST(RemlController, TheObserverSeesEveryRowAndCanEndTheFit) {
    Quadratic q;
    std::vector<int> rows;
    const RemlObserver stop_at_two = [&rows](const RemlIterationReport& r) {
        rows.push_back(r.record.iter);
        EXPECT_EQ(r.start.iter, r.record.iter);
        return r.record.iter == 2 ? RemlVerdict::Stop : RemlVerdict::FollowRules;
    };
    const RemlDriverState st = run_reml_driver(q.evaluator(), Eigen::Vector2d(20.0, 0.05), "s", quadratic_settings(),
                                               make_trust_region_phase(trust_region_capped_at_64()), stop_at_two);
    // Rows are numbered from 1, and the observer is not called again once it has returned Stop.
    EXPECT_EQ(rows, (std::vector<int>{1, 2}));
    EXPECT_EQ(st.iterations, 2);
    // Ending the fit through the observer does not count as convergence.
    EXPECT_FALSE(st.converged);
}

}  // namespace

}  // namespace quennix
