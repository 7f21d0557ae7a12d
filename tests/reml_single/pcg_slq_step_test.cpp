// The PCG-SLQ step rules with a stand-in evaluator that records the pairs it is
// asked for and answers from a log-likelihood written in the test.
#include "reml_single/pcg_slq_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace quennix {

namespace {

struct Recorder {
    explicit Recorder(std::function<double(double, double)> f) : logL(std::move(f)) {}
    std::function<double(double, double)> logL;  // NaN: the evaluator refuses the pair
    std::vector<VariancePair> asked;
    PcgSlqTrialEvaluator evaluator() {
        return [this](double sa2, double se2) {
            asked.push_back({sa2, se2});
            PcgSlqTrial t;
            const double value = logL(sa2, se2);
            t.ok = !std::isnan(value);
            t.logL = t.ok ? value : -std::numeric_limits<double>::infinity();
            t.S = Eigen::MatrixXd::Identity(1, 1);
            return t;
        };
    }
};

// The current pair (1, 1) with logL 0, identity AI and the given score.
PcgSlqStepRequest request(const Eigen::Vector2d& score) {
    PcgSlqStepRequest r;
    r.current = {1.0, 1.0};
    r.logL = 0.0;
    r.score = score;
    r.AI = Eigen::Matrix2d::Identity();
    r.delta = score;
    return r;
}

TEST(PcgSlqStep, DoglegRadiusStartsClampedAndShrinksByFourOnEachRejection) {
    struct Case {
        Eigen::Vector2d score;
        std::optional<double> radius_in;
        double radius_after;  // after 12 rejected tries
        int evaluations;      // dogleg tries that reached the evaluator, plus 6 line-search trials
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {{0.01, 0.01}, std::nullopt, 0.25 * std::pow(0.25, 12), 18},  // ||delta|| = 0.014 -> 0.25
        {{30.0, 40.0}, std::nullopt, std::pow(4.0, -11), 18},         // ||delta|| = 50 -> 4
        {{nan, 1.0}, std::nullopt, std::pow(4.0, -11), 6},            // a NaN Newton step: radius 4, no dogleg step
        // 1e-11 -> 2.5e-12 -> 1e-12 and there it stays; steps of 1e-12 are never evaluated.
        {{1.0, 1.0}, 1e-11, 1e-12, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score(0));
        Recorder rec{[](double, double) { return -1.0; }};  // every trial worse by 1
        std::optional<double> radius = c.radius_in;
        PcgSlqPoint next;
        EXPECT_FALSE(select_pcg_slq_step(request(c.score), STEP_DOGLEG, radius, rec.evaluator(), next));
        ASSERT_TRUE(radius.has_value());
        EXPECT_NEAR(*radius, c.radius_after, 1e-6 * c.radius_after);
        EXPECT_EQ(static_cast<int>(rec.asked.size()), c.evaluations);
        EXPECT_EQ(next.pair.sa2, 1.0);  // not accepted: next stays at the current pair
        EXPECT_EQ(next.logL, 0.0);
    }
}

TEST(PcgSlqStep, DoglegKeepsOnePercentOfADecreasingComponent) {
    // Newton step (0, -2) from se2 = 1 would end at -1: scaled by c = 0.495 to 0.01.
    Recorder rec{[](double, double) { return 10.0; }};
    std::optional<double> radius = 4.0;
    PcgSlqPoint next;
    ASSERT_TRUE(select_pcg_slq_step(request({0.0, -2.0}), STEP_DOGLEG, radius, rec.evaluator(), next));
    ASSERT_EQ(rec.asked.size(), 1u);
    EXPECT_DOUBLE_EQ(rec.asked[0].sa2, 1.0);
    EXPECT_NEAR(rec.asked[0].se2, 0.01, 1e-15);
    EXPECT_EQ(next.pair.se2, rec.asked[0].se2);
    EXPECT_EQ(next.logL, 10.0);
    // rho = 10 / 1.96 > 0.75: radius grows to max(r, 2 ||p||) capped at 4.
    EXPECT_EQ(*radius, 4.0);

    // A component already at zero cannot decrease: rejected without evaluation.
    Recorder none{[nan = std::numeric_limits<double>::quiet_NaN()](double sa2, double) {
        return sa2 > 0.0 ? 10.0 : nan;
    }};
    PcgSlqStepRequest at_zero = request({-1.0, 0.0});
    at_zero.current.sa2 = 0.0;
    radius = 4.0;
    select_pcg_slq_step(at_zero, STEP_DOGLEG, radius, none.evaluator(), next);
    EXPECT_EQ(none.asked.size(), 6u);  // only the line search's trials, all refused
    EXPECT_EQ(*radius, std::pow(4.0, -11));
}

TEST(PcgSlqStep, AcceptedDoglegStepWithModestGainKeepsTheRadius) {
    // Newton step (0.3, 0) inside r = 2: predicted 0.045; actual 0.01 gives rho 0.22, ||p|| < 1.6.
    Recorder rec{[](double, double) { return 0.01; }};
    std::optional<double> radius = 2.0;
    PcgSlqPoint next;
    ASSERT_TRUE(select_pcg_slq_step(request({0.3, 0.0}), STEP_DOGLEG, radius, rec.evaluator(), next));
    EXPECT_EQ(*radius, 2.0);
    EXPECT_DOUBLE_EQ(next.pair.sa2, 1.3);
}

TEST(PcgSlqStep, LineSearchHalvesSixTimesAndAcceptsWithinItsSlack) {
    struct Case {
        int step_method;
        std::function<double(double, double)> logL;
        bool accepted;
        int evaluations;
        double accepted_sa2;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {STEP_LINE_SEARCH, [](double, double) { return -0.5e-8; }, true, 1, 1.8},  // within 1e-8
        {STEP_GCTA_AI, [](double, double) { return -2e-8; }, false, 6, 0.0},        // all six below the slack
        {STEP_MULTI_TRY, [nan](double, double) { return nan; }, false, 6, 0.0},     // refused trials
        // The full step makes se2 negative: refused, the half step is taken.
        {STEP_LINE_SEARCH, [nan](double, double se2) { return se2 > 0.0 ? 1.0 : nan; }, true, 2, 1.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.evaluations);
        Recorder rec{c.logL};
        std::optional<double> radius;
        PcgSlqPoint next;
        const Eigen::Vector2d step = c.evaluations == 2 ? Eigen::Vector2d(0.8, -1.5) : Eigen::Vector2d(0.8, 0.4);
        EXPECT_EQ(select_pcg_slq_step(request(step), c.step_method, radius, rec.evaluator(), next), c.accepted);
        ASSERT_EQ(static_cast<int>(rec.asked.size()), c.evaluations);
        for (int t = 0; t < c.evaluations; ++t) EXPECT_DOUBLE_EQ(rec.asked[t].sa2, 1.0 + 0.8 * std::ldexp(1.0, -t));
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(next.pair.sa2, c.accepted_sa2);
        }
        EXPECT_FALSE(radius.has_value());  // the line search never touches the radius
    }
}

// A trial that reports ok with a NaN log-likelihood still fails the acceptance tests.
TEST(PcgSlqStep, NaNLogLikelihoodIsNeverAccepted) {
    for (int method : {STEP_LINE_SEARCH, STEP_DOGLEG}) {
        int calls = 0;
        const PcgSlqTrialEvaluator nan_trial = [&calls](double, double) {
            ++calls;
            PcgSlqTrial t;
            t.ok = true;
            t.logL = std::numeric_limits<double>::quiet_NaN();
            return t;
        };
        std::optional<double> radius;
        PcgSlqPoint next;
        EXPECT_FALSE(select_pcg_slq_step(request({0.5, 0.5}), method, radius, nan_trial, next));
        EXPECT_EQ(calls, method == STEP_DOGLEG ? 18 : 6);
    }
}

}  // namespace

}  // namespace quennix
