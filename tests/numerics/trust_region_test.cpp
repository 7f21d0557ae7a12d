// The trust-region presets and the line searches on two-parameter models with
// a log-likelihood written in the test: the AI-scaled region capped at 64
// (Direct, Cholesky), the relative region capped at 4 with the line search
// skipping the floor (eigen, low-rank), and the relative region keeping 1 % of a
// falling component with its 6-fraction line search (single-trait PCG-SLQ).
#include "numerics/trust_region.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "numerics/line_search.h"

#include "dense_fixtures.h"

namespace quennix {

namespace {

using fixtures::mat2;
const double TR_NAN = std::numeric_limits<double>::quiet_NaN();

// One step of `controller` from sigma with all components free.
TrustRegionStep step_from(TrustRegionController& controller, const Eigen::VectorXd& sigma, double floor,
                          double logL, const Eigen::VectorXd& score, const Eigen::MatrixXd& ai,
                          const Eigen::VectorXd& newton, const RemlTrialFn& trial) {
    const Eigen::VectorXd floors = Eigen::VectorXd::Constant(sigma.size(), floor);
    const std::vector<int> free = {0, 1};
    return controller.step(TrustRegionStart{sigma, floors, logL, score, ai, newton, free}, trial);
}

// The controller on a concave quadratic likelihood: it reaches the maximiser
// whatever the scale of the variances, never crosses the floor, and gives up
// (accepted false) when no trial point can be evaluated.
TEST(TrustRegionCappedAt64, ReachesTheOptimumAtAnyScaleAndRespectsTheFloor) {
    for (double scale : {1e-4, 1.0, 1e4}) {
        const Eigen::Vector2d optimum(2.0 * scale, 3.0 * scale);
        const Eigen::MatrixXd A = mat2(50.0, 10.0, 10.0, 40.0) / (scale * scale);
        const auto loglik = [&](const Eigen::VectorXd& x) { return -0.5 * (x - optimum).dot(A * (x - optimum)); };
        Eigen::VectorXd x = Eigen::Vector2d(0.5 * scale, 9.0 * scale);
        TrustRegionController controller(trust_region_capped_at_64());
        int steps = 0;
        for (; steps < 30 && (x - optimum).norm() > 1e-9 * scale; ++steps) {
            const Eigen::VectorXd g = -A * (x - optimum);
            const TrustRegionStep s =
                step_from(controller, x, 0.0, loglik(x), g, A, A.ldlt().solve(g), [&](const Eigen::VectorXd& p, double& ll) {
                    ll = loglik(p);
                    return true;
                });
            ASSERT_TRUE(s.accepted);
            EXPECT_GT(s.sigma.minCoeff(), 0.0);
            x = s.sigma;
        }
        EXPECT_LE(steps, 3) << scale;
        EXPECT_NEAR((x - optimum).norm(), 0.0, 1e-9 * scale) << scale;
    }
    // Steps towards a floor stop 5 % short of it.
    const Eigen::MatrixXd A = mat2(1, 0, 0, 1);
    Eigen::VectorXd reached;
    TrustRegionController toward(trust_region_capped_at_64());
    const TrustRegionStep toward_zero = step_from(toward, Eigen::Vector2d(1, 1), 0.5, -10.0, Eigen::Vector2d(-10, 0), A,
                                                  Eigen::Vector2d(-10, 0), [&](const Eigen::VectorXd& p, double& ll) {
                                                      reached = p;
                                                      ll = 0.0;
                                                      return true;
                                                  });
    ASSERT_TRUE(toward_zero.accepted);
    EXPECT_NEAR(reached(0), 1.0 - 0.95 * 0.5, 1e-12);
    int calls = 0;
    TrustRegionController refusing(trust_region_capped_at_64());
    const TrustRegionStep refused =
        step_from(refusing, Eigen::Vector2d(1, 1), 0.0, 0.0, Eigen::Vector2d(1, 1), A, Eigen::Vector2d(1, 1),
                  [&](const Eigen::VectorXd&, double&) { return ++calls, false; });
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(calls, 12);
    EXPECT_LT(refusing.radius(), 1e-5);
}

// A concave quadratic log-likelihood with its maximum at `best`; AI is its
// curvature, so the full AI step lands on the maximum.
struct StepQuadratic {
    Eigen::Vector2d best{2.0, 3.0};
    Eigen::MatrixXd H = mat2(4.0, 1.0, 1.0, 2.0);
    double floor = 1e-6;
    std::vector<Eigen::Vector2d> calls;
    bool refuse_all = false;

    double logL(double a, double e) const {
        const Eigen::Vector2d d = Eigen::Vector2d(a, e) - best;
        return -0.5 * d.dot(H * d);
    }
    Eigen::VectorXd score(double a, double e) const { return H * (best - Eigen::Vector2d(a, e)); }
    RemlTrialFn trial() {
        return [this](const Eigen::VectorXd& p, double& out) {
            calls.emplace_back(p[0], p[1]);
            if (refuse_all || !(p[0] > floor) || !(p[1] > floor)) return false;
            out = logL(p[0], p[1]);
            return true;
        };
    }
};

struct Selection {
    TrustRegionStep result;
    double radius;
};

Selection relative_dogleg(StepQuadratic& q, double a, double e, double radius) {
    const Eigen::VectorXd s = q.score(a, e);
    TrustRegionController controller(trust_region_relative_capped_at_4(), radius);
    const TrustRegionStep r = step_from(controller, Eigen::Vector2d(a, e), q.floor, q.logL(a, e), s, q.H,
                                        q.H.inverse() * s, q.trial());
    return {r, controller.radius()};
}

TEST(TrustRegionRelativeCappedAt4, LineSearchTakesTheFirstAcceptableFraction) {
    StepQuadratic q;
    const Eigen::VectorXd start = Eigen::Vector2d(1.0, 1.5);
    const LineSearchResult s = backtracking_line_search(start, q.H.inverse() * q.score(1.0, 1.5),
                                                        Eigen::Vector2d(q.floor, q.floor), q.logL(1.0, 1.5), 0.0,
                                                        line_search_skipping_the_floor(), q.trial());
    ASSERT_TRUE(s.accepted);
    EXPECT_EQ(s.fraction, 1.0);
    EXPECT_NEAR(s.sigma[0], 2.0, 1e-12);
    EXPECT_NEAR(s.sigma[1], 3.0, 1e-12);

    // Fractions whose point is at or below the floor are skipped unevaluated:
    // here t = 1 and t = 1/2 land on or past the floor of sigma_e2.
    StepQuadratic low;
    low.floor = 1.0;
    const LineSearchResult r =
        backtracking_line_search(Eigen::Vector2d(2.0, 3.0), Eigen::Vector2d(0.0, -4.0), Eigen::Vector2d(1.0, 1.0),
                                 low.logL(2.0, 3.0) + 1.0, 0.0, line_search_skipping_the_floor(), low.trial());
    ASSERT_EQ(low.calls.size(), 18u);  // t = 1/4 ... 2^-19, all below the current logL + slack
    EXPECT_EQ(low.calls.front(), Eigen::Vector2d(2.0, 2.0));
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.fraction, 0.0);

    // A decrease of up to 1e-8 is still accepted.
    StepQuadratic flat;
    const LineSearchResult ok =
        backtracking_line_search(Eigen::Vector2d(2.0, 3.0), Eigen::Vector2d(0.0, 1e-5), Eigen::Vector2d(1e-6, 1e-6),
                                 0.5e-8, 0.0, line_search_skipping_the_floor(), flat.trial());
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.fraction, 1.0);
}

TEST(TrustRegionRelativeCappedAt4, FirstStepSizesTheRadiusFromTheScaledNewtonStep) {
    StepQuadratic q;
    const double a = 1.8, e = 2.9;  // close: the scaled Newton step fits any first radius
    const Selection s = relative_dogleg(q, a, e, TR_NAN);
    ASSERT_TRUE(s.result.accepted);
    const double newton = Eigen::Vector2d(0.2 / a, 0.1 / e).norm();
    EXPECT_NEAR(s.result.scaled_length, newton, 1e-12);
    EXPECT_NEAR(s.result.sigma[0], 2.0, 1e-12);
    EXPECT_NEAR(s.result.sigma[1], 3.0, 1e-12);
    // The first radius is the Newton length clamped to [0.25, 4]; an accepted
    // step of ratio 1 (> 0.75) grows it to max(2 |z|, r), capped at 4.
    EXPECT_NEAR(s.radius, std::max(2.0 * newton, 0.25), 1e-12);
}

TEST(TrustRegionRelativeCappedAt4, RejectedTriesShrinkTheRadiusThenTheLineSearchRuns) {
    struct Case {
        double start, expected;
    };
    for (const Case& c : {Case{4.0, 4.0 * std::pow(4.0, -12)}, Case{1e-11, 1e-12}}) {
        SCOPED_TRACE(c.start);
        StepQuadratic q;
        q.refuse_all = true;
        const Selection s = relative_dogleg(q, 1.0, 1.5, c.start);
        EXPECT_FALSE(s.result.accepted);
        EXPECT_EQ(s.result.fraction, 0.0);
        EXPECT_NEAR(s.radius, c.expected, 1e-15 * c.expected);
        EXPECT_EQ(q.calls.size(), 12u + 20u);
    }
}

TEST(TrustRegionRelativeCappedAt4, AFallingVarianceGoesAtMostNinetyFivePercentToTheFloor) {
    // The maximum lies below the floor of sigma_e2: the step is cut so that
    // sigma_e2 goes exactly 95% of the way down.
    StepQuadratic q;
    q.best = Eigen::Vector2d(2.0, -5.0);
    q.floor = 0.5;
    const Selection s = relative_dogleg(q, 2.0, 1.0, 4.0);
    ASSERT_FALSE(q.calls.empty());
    const double first_e = q.calls.front()[1];
    EXPECT_GE(first_e, 1.0 + 0.95 * (0.5 - 1.0) - 1e-12);
    if (s.result.accepted) {
        EXPECT_GT(s.result.sigma[1], q.floor);
    }
}

// The single-trait PCG-SLQ rules with a stand-in evaluation that records the
// pairs it is asked for and answers from a log-likelihood written in the test.
struct Recorder {
    explicit Recorder(std::function<double(double, double)> f) : logL(std::move(f)) {}
    std::function<double(double, double)> logL;  // NaN: the evaluation refuses the pair
    std::vector<Eigen::Vector2d> asked;
    RemlTrialFn trial() {
        return [this](const Eigen::VectorXd& p, double& out) {
            asked.emplace_back(p[0], p[1]);
            const double value = logL(p[0], p[1]);
            if (std::isnan(value)) return false;
            out = value;
            return true;
        };
    }
};

// From the pair `current` (default (1, 1)) with logL 0 and identity AI: the
// dogleg (its fallback included) or the 6-fraction line search alone.
bool pcg_slq_step(const Eigen::Vector2d& score, bool dogleg, std::optional<double>& radius, Recorder& rec,
                  TrustRegionStep& out, const Eigen::Vector2d& current = Eigen::Vector2d(1.0, 1.0)) {
    const Eigen::VectorXd sigma = current, s = score;
    if (!dogleg) {
        const LineSearchResult ls = backtracking_line_search(sigma, s, Eigen::Vector2d::Zero(), 0.0, 0.0,
                                                             line_search_evaluating_every_trial(6, 1e-8), rec.trial());
        out.accepted = ls.accepted;
        out.sigma = ls.sigma;
        out.logL = ls.logL;
        return ls.accepted;
    }
    TrustRegionController controller(trust_region_relative_keeping_one_percent(), radius ? *radius : TR_NAN);
    out = step_from(controller, sigma, 0.0, 0.0, s, Eigen::MatrixXd::Identity(2, 2), s, rec.trial());
    radius = controller.radius();
    return out.accepted;
}

TEST(TrustRegionKeepingOnePercent, RadiusStartsClampedAndShrinksByFourOnEachRejection) {
    struct Case {
        Eigen::Vector2d score;
        std::optional<double> radius_in;
        double radius_after;  // after 12 rejected tries
        int evaluations;      // dogleg tries that reached the evaluation, plus 6 line-search trials
    };
    const std::vector<Case> cases = {
        {{0.01, 0.01}, std::nullopt, 0.25 * std::pow(0.25, 12), 18},  // ||delta|| = 0.014 -> 0.25
        {{30.0, 40.0}, std::nullopt, std::pow(4.0, -11), 18},         // ||delta|| = 50 -> 4
        {{TR_NAN, 1.0}, std::nullopt, std::pow(4.0, -11), 6},         // a NaN Newton step: radius 4, no dogleg step
        // 1e-11 -> 2.5e-12 -> 1e-12 and there it stays; steps of 1e-12 are never evaluated.
        {{1.0, 1.0}, 1e-11, 1e-12, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score(0));
        Recorder rec{[](double, double) { return -1.0; }};  // every trial worse by 1
        std::optional<double> radius = c.radius_in;
        TrustRegionStep out;
        EXPECT_FALSE(pcg_slq_step(c.score, true, radius, rec, out));
        ASSERT_TRUE(radius.has_value());
        EXPECT_NEAR(*radius, c.radius_after, 1e-6 * c.radius_after);
        EXPECT_EQ(static_cast<int>(rec.asked.size()), c.evaluations);
    }
}

TEST(TrustRegionKeepingOnePercent, KeepsOnePercentOfADecreasingComponent) {
    // Newton step (0, -2) from se2 = 1 would end at -1: scaled by c = 0.495 to 0.01.
    Recorder rec{[](double, double) { return 10.0; }};
    std::optional<double> radius = 4.0;
    TrustRegionStep out;
    ASSERT_TRUE(pcg_slq_step({0.0, -2.0}, true, radius, rec, out));
    ASSERT_EQ(rec.asked.size(), 1u);
    EXPECT_DOUBLE_EQ(rec.asked[0](0), 1.0);
    EXPECT_NEAR(rec.asked[0](1), 0.01, 1e-15);
    EXPECT_EQ(out.sigma[1], rec.asked[0](1));
    EXPECT_EQ(out.logL, 10.0);
    // rho = 10 / 1.96 > 0.75: radius grows to max(r, 2 ||p||) capped at 4.
    EXPECT_EQ(*radius, 4.0);

    // A component already at zero cannot decrease: rejected without evaluation.
    Recorder none{[](double sa2, double) { return sa2 > 0.0 ? 10.0 : TR_NAN; }};
    radius = 4.0;
    pcg_slq_step({-1.0, 0.0}, true, radius, none, out, Eigen::Vector2d(0.0, 1.0));
    EXPECT_EQ(none.asked.size(), 6u);  // only the line search's trials, all refused
    EXPECT_EQ(*radius, std::pow(4.0, -11));
}

TEST(TrustRegionKeepingOnePercent, AcceptedStepWithModestGainKeepsTheRadius) {
    // Newton step (0.3, 0) inside r = 2: predicted 0.045; actual 0.01 gives rho 0.22, ||p|| < 1.6.
    Recorder rec{[](double, double) { return 0.01; }};
    std::optional<double> radius = 2.0;
    TrustRegionStep out;
    ASSERT_TRUE(pcg_slq_step({0.3, 0.0}, true, radius, rec, out));
    EXPECT_EQ(*radius, 2.0);
    EXPECT_DOUBLE_EQ(out.sigma[0], 1.3);
}

TEST(TrustRegionKeepingOnePercent, LineSearchHalvesSixTimesAndAcceptsWithinItsSlack) {
    struct Case {
        std::function<double(double, double)> logL;
        bool accepted;
        int evaluations;
        double accepted_sa2;
    };
    const std::vector<Case> cases = {
        {[](double, double) { return -0.5e-8; }, true, 1, 1.8},  // within 1e-8
        {[](double, double) { return -2e-8; }, false, 6, 0.0},   // all six below the slack
        {[](double, double) { return TR_NAN; }, false, 6, 0.0},  // refused trials
        // The full step makes se2 negative: refused, the half step is taken.
        {[](double, double se2) { return se2 > 0.0 ? 1.0 : TR_NAN; }, true, 2, 1.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.evaluations);
        Recorder rec{c.logL};
        std::optional<double> radius;
        TrustRegionStep out;
        const Eigen::Vector2d step = c.evaluations == 2 ? Eigen::Vector2d(0.8, -1.5) : Eigen::Vector2d(0.8, 0.4);
        EXPECT_EQ(pcg_slq_step(step, false, radius, rec, out), c.accepted);
        ASSERT_EQ(static_cast<int>(rec.asked.size()), c.evaluations);
        for (int t = 0; t < c.evaluations; ++t) EXPECT_DOUBLE_EQ(rec.asked[t](0), 1.0 + 0.8 * std::ldexp(1.0, -t));
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(out.sigma[0], c.accepted_sa2);
        }
        EXPECT_FALSE(radius.has_value());  // the line search never touches the radius
    }
}

// A trial whose log-likelihood is NaN fails the acceptance tests.
TEST(TrustRegionKeepingOnePercent, NaNLogLikelihoodIsNeverAccepted) {
    for (bool dogleg : {false, true}) {
        int calls = 0;
        // An evaluation that reports success with a NaN log-likelihood.
        const RemlTrialFn nan_trial = [&calls](const Eigen::VectorXd&, double& out) {
            ++calls;
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        };
        const Eigen::VectorXd sigma = Eigen::Vector2d(1.0, 1.0), s = Eigen::Vector2d(0.5, 0.5);
        bool accepted = false;
        if (dogleg) {
            TrustRegionController controller(trust_region_relative_keeping_one_percent());
            accepted = step_from(controller, sigma, 0.0, 0.0, s, Eigen::MatrixXd::Identity(2, 2), s, nan_trial).accepted;
        } else {
            accepted = backtracking_line_search(sigma, s, Eigen::Vector2d::Zero(), 0.0, 0.0,
                                                line_search_evaluating_every_trial(6, 1e-8), nan_trial)
                           .accepted;
        }
        EXPECT_FALSE(accepted);
        EXPECT_EQ(calls, dogleg ? 18 : 6);
    }
}

}  // namespace

}  // namespace quennix
