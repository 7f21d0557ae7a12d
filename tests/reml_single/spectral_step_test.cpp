#include "reml_single/spectral_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quennix {

namespace {

// A concave quadratic log-likelihood with its maximum at `best`; AI is its
// curvature, so the full AI step lands on the maximum.
struct StepQuadratic {
    Eigen::Vector2d best{2.0, 3.0};
    Eigen::Matrix2d H = (Eigen::Matrix2d() << 4.0, 1.0, 1.0, 2.0).finished();
    double floor = 1e-6;
    std::vector<Eigen::Vector2d> calls;
    bool refuse_all = false;

    double logL(double a, double e) const {
        const Eigen::Vector2d d = Eigen::Vector2d(a, e) - best;
        return -0.5 * d.dot(H * d);
    }
    Eigen::Vector2d score(double a, double e) const { return H * (best - Eigen::Vector2d(a, e)); }
    bool operator()(double a, double e, double& out) {
        calls.emplace_back(a, e);
        if (refuse_all || !(a > floor) || !(e > floor)) return false;
        out = logL(a, e);
        return true;
    }
};

struct Selection {
    DenseUniStepSelection result;
    double radius;
};

Selection select(StepQuadratic& q, StepMethod method, double a, double e, double radius) {
    const Eigen::Vector2d s = q.score(a, e);
    const Eigen::Vector2d delta = q.H.inverse() * s;
    Selection out{select_dense_uni_ai_step(method, q.H, s, delta, a, e, q.logL(a, e), q.floor, radius, q), radius};
    out.radius = radius;
    return out;
}

TEST(SpectralStep, OtherStepMethodsReturnTheCurrentPointUntouched) {
    for (StepMethod m : {STEP_DEFAULT, STEP_MULTI_TRY, STEP_AI_HALVING, STEP_GCTA_AI}) {
        StepQuadratic q;
        const Selection s = select(q, m, 1.0, 1.5, 0.7);
        EXPECT_FALSE(s.result.accepted);
        EXPECT_EQ(s.result.sigma_a2, 1.0);
        EXPECT_EQ(s.result.sigma_e2, 1.5);
        EXPECT_EQ(s.result.logL, q.logL(1.0, 1.5));
        EXPECT_EQ(s.result.step, 0.0);
        EXPECT_EQ(s.radius, 0.7);
        EXPECT_TRUE(q.calls.empty());
    }
}

TEST(SpectralStep, LineSearchTakesTheFirstAcceptableFraction) {
    StepQuadratic q;
    Selection s = select(q, STEP_LINE_SEARCH, 1.0, 1.5, std::nan(""));
    ASSERT_TRUE(s.result.accepted);
    EXPECT_EQ(s.result.step, 1.0);
    EXPECT_NEAR(s.result.sigma_a2, 2.0, 1e-12);
    EXPECT_NEAR(s.result.sigma_e2, 3.0, 1e-12);
    EXPECT_TRUE(std::isnan(s.radius));  // the line search never touches it

    // Fractions whose point is at or below the floor are skipped unevaluated:
    // here t = 1 and t = 1/2 land on or past the floor of sigma_e2.
    StepQuadratic low;
    low.floor = 1.0;
    const double a = 2.0, e = 3.0;
    const Eigen::Vector2d delta(0.0, -4.0);
    double radius = 1.0;
    const DenseUniStepSelection r = select_dense_uni_ai_step(STEP_LINE_SEARCH, low.H, low.H * delta, delta, a, e,
                                                             low.logL(a, e) + 1.0, low.floor, radius, low);
    ASSERT_EQ(low.calls.size(), 18u);  // t = 1/4 ... 2^-19, all below the current logL + slack
    EXPECT_EQ(low.calls.front(), Eigen::Vector2d(2.0, 2.0));
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.step, 0.0);

    // A decrease of up to 1e-8 is still accepted.
    StepQuadratic flat;
    double rad = 1.0;
    const DenseUniStepSelection ok = select_dense_uni_ai_step(
        STEP_LINE_SEARCH, flat.H, Eigen::Vector2d(0, 0), Eigen::Vector2d(0.0, 1e-5), 2.0, 3.0, 0.5e-8, flat.floor,
        rad, flat);
    EXPECT_TRUE(ok.accepted);
    EXPECT_EQ(ok.step, 1.0);
}

TEST(SpectralStep, DoglegFirstCallSizesTheRadiusFromTheScaledNewtonStep) {
    StepQuadratic q;
    const double a = 1.8, e = 2.9;  // close: the scaled Newton step fits any first radius
    const Selection s = select(q, STEP_DOGLEG, a, e, std::nan(""));
    ASSERT_TRUE(s.result.accepted);
    const double newton = Eigen::Vector2d(0.2 / a, 0.1 / e).norm();
    EXPECT_NEAR(s.result.step, newton, 1e-12);
    EXPECT_NEAR(s.result.sigma_a2, 2.0, 1e-12);
    EXPECT_NEAR(s.result.sigma_e2, 3.0, 1e-12);
    // The first radius is the Newton length clamped to [0.25, 4]; an accepted
    // step of ratio 1 (> 0.75) grows it to max(2 |z|, r), capped at 4.
    EXPECT_NEAR(s.radius, std::max(2.0 * newton, 0.25), 1e-12);
}

TEST(SpectralStep, RejectedDoglegTriesShrinkTheRadiusThenTheLineSearchRuns) {
    struct Case {
        double start, expected;
    };
    for (const Case& c : {Case{4.0, 4.0 * std::pow(4.0, -12)}, Case{1e-11, 1e-12}}) {
        SCOPED_TRACE(c.start);
        StepQuadratic q;
        q.refuse_all = true;
        const Selection s = select(q, STEP_DOGLEG, 1.0, 1.5, c.start);
        EXPECT_FALSE(s.result.accepted);
        EXPECT_EQ(s.result.step, 0.0);
        EXPECT_NEAR(s.radius, c.expected, 1e-15 * c.expected);
        EXPECT_EQ(q.calls.size(), 12u + 20u);
    }
}

TEST(SpectralStep, DoglegStopsAFallingVarianceAtMostNinetyFivePercentToTheFloor) {
    // The maximum lies below the floor of sigma_e2: the step is cut so that
    // sigma_e2 goes exactly 95% of the way down.
    StepQuadratic q;
    q.best = Eigen::Vector2d(2.0, -5.0);
    q.floor = 0.5;
    const Selection s = select(q, STEP_DOGLEG, 2.0, 1.0, 4.0);
    ASSERT_FALSE(q.calls.empty());
    const double first_e = q.calls.front()[1];
    EXPECT_GE(first_e, 1.0 + 0.95 * (0.5 - 1.0) - 1e-12);
    if (s.result.accepted) {
        EXPECT_GT(s.result.sigma_e2, q.floor);
    }
}

}  // namespace

}  // namespace quennix
