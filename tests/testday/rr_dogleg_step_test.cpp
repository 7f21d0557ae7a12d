// The unscaled dogleg of the test-day fits against the textbook construction
// written out on a 2 x 2 model.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "testday/rr_dogleg_step.h"

namespace quennix {
namespace rr_dogleg_step_test {

TEST(RRDoglegStep, EdgeCasesOfThePath) {
    // AI = [4 1; 1 3], g = (1, 2): Newton point AI^-1 g = (1, 7)/11, Cauchy
    // point (g'g / g'AI g) g = (5/20) g.
    Eigen::MatrixXd AI(2, 2);
    AI << 4, 1, 1, 3;
    const Eigen::Vector2d g(1, 2);
    const Eigen::Vector2d pN(1.0 / 11, 7.0 / 11);
    const Eigen::Vector2d pC = 0.25 * g;
    const Eigen::Vector2d zero(0, 0);
    // Here g'AI g = -5, so no Cauchy point exists, and the Newton point would be -g, against the
    // score. The expected step therefore follows g itself, cut from length 2.236 to the radius 1.
    Eigen::MatrixXd negative = -Eigen::MatrixXd::Identity(2, 2);

    struct Case {
        const char* name;
        Eigen::MatrixXd AI;
        Eigen::Vector2d g;
        double radius;
        Eigen::Vector2d expected;
        // How far the step lies along the leg from the Cauchy to the Newton point: 0 at or before
        // the Cauchy point, 1 at the Newton point. A zero score counts as a full Newton step.
        double fraction;  // NaN: strictly inside (0, 1), checked on the leg
    };
    const double leg_radius = 0.6;  // between |pC| = 0.559 and |pN| = 0.643
    const Case cases[] = {
        {"zero score", AI, zero, 1.0, zero, 1.0},
        {"radius equal to the Newton length", AI, g, pN.norm(), pN, 1.0},
        {"radius above the Newton length", AI, g, 10.0, pN, 1.0},
        {"radius equal to the Cauchy length", AI, g, pC.norm(), pC, 0.0},
        {"radius inside the Cauchy length", AI, g, 0.1, pC * (0.1 / pC.norm()), 0.0},
        {"no curvature along g: g cut to the radius", negative, g, 1.0, g / g.norm(), 0.0},
        {"dogleg leg", AI, g, leg_radius, zero, std::nan("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RRDoglegStep s = compute_rr_dogleg_step(c.AI, c.g, c.radius);
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(s.step.size(), 2);
        EXPECT_NEAR(s.step_norm, s.step.norm(), 1e-15);
        // NaN marks the one case whose `expected` is not read, since its end point depends on the
        // fraction the function reports.
        if (std::isnan(c.fraction)) {
            // On the leg: |pC + tau (pN - pC)| = radius with 0 < tau < 1.
            EXPECT_GT(s.newton_fraction, 0.0);
            EXPECT_LT(s.newton_fraction, 1.0);
            EXPECT_NEAR(s.step_norm, c.radius, 1e-12);
            // Rebuilding the point from the reported fraction ties the step and the fraction
            // together; the length alone would also fit a step in another direction.
            const Eigen::Vector2d on_leg = pC + s.newton_fraction * (pN - pC);
            EXPECT_NEAR((s.step - on_leg).norm(), 0.0, 1e-12);
        } else {
            // Compared exactly, because off the leg the fraction has to be 0 or 1 itself.
            EXPECT_EQ(s.newton_fraction, c.fraction);
            EXPECT_NEAR((s.step - c.expected).norm(), 0.0, 1e-12);
        }
    }
}

TEST(RRDoglegStep, BadSizesAndRadiiGiveNoStep) {
    const Eigen::Vector2d g(1, 2);
    // The first entry has a 3 x 3 matrix against a score of length 2; the others have matching
    // sizes and an unusable radius. NaN needs its own entry because a test such as radius <= 0 is
    // false for it.
    for (const auto& [AI, radius] : {std::pair<Eigen::MatrixXd, double>{Eigen::MatrixXd::Identity(3, 3), 1.0},
                                     {Eigen::MatrixXd::Identity(2, 2), 0.0},
                                     {Eigen::MatrixXd::Identity(2, 2), -1.0},
                                     {Eigen::MatrixXd::Identity(2, 2), std::nan("")}}) {
        const RRDoglegStep s = compute_rr_dogleg_step(AI, g, radius);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.step.size(), 0);
    }
    // A model without parameters is valid and gets an empty step with ok set, so callers must tell
    // failure by ok and not by the size of the step.
    const RRDoglegStep empty = compute_rr_dogleg_step(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), 1.0);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.step.size(), 0);
}

}  // namespace
}  // namespace quennix
