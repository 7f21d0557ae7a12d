// The trust-region dogleg step in its default (AI-diagonal) metric: Newton point
// inside the region, truncated Cauchy point, the dogleg leg, and inconsistent input.
#include <gtest/gtest.h>

#include "numerics/dogleg_step.h"

namespace quennix {
namespace {

TEST(DoglegStep, AiDiagonalCasesOfTheTrustRegion) {
    const Eigen::Matrix2d I = Eigen::Matrix2d::Identity();
    DoglegStep s = compute_dogleg_step(I, Eigen::Vector2d(1, 0), 10.0);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.step.isApprox(Eigen::Vector2d(1, 0)));
    EXPECT_EQ(s.newton_frac, 1.0);
    EXPECT_DOUBLE_EQ(s.scaled_norm, 1.0);
    s = compute_dogleg_step(I, Eigen::Vector2d(3, 4), 1.0);
    EXPECT_TRUE(s.step.isApprox(Eigen::Vector2d(0.6, 0.8)));
    EXPECT_EQ(s.newton_frac, 0.0);
    EXPECT_DOUBLE_EQ(s.cauchy_frac, 0.2);
    EXPECT_FALSE(compute_dogleg_step(I, Eigen::Vector3d(1, 1, 1), 1.0).ok);
    EXPECT_FALSE(compute_dogleg_step(I, Eigen::Vector2d(1, 1), 0.0).ok);
    EXPECT_TRUE(compute_dogleg_step(Eigen::MatrixXd(0, 0), Eigen::VectorXd(0), 1.0).ok);
    // Cauchy point inside (norm 1.92), Newton point outside (2.69): the leg ends on the boundary.
    const Eigen::Matrix2d H = (Eigen::Matrix2d() << 4, 1, 1, 1).finished();
    s = compute_dogleg_step(H, Eigen::Vector2d(1, 2), 2.3);
    ASSERT_TRUE(s.ok);
    EXPECT_NEAR(s.scaled_norm, 2.3, 1e-12);
    EXPECT_GT(s.newton_frac, 0.0);
    EXPECT_LT(s.newton_frac, 1.0);
}

}  // namespace
}  // namespace quennix
