#include "numerics/reml_step_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>

#include "numerics/dogleg_step.h"

#include "dense_fixtures.h"

namespace quennix {

namespace {

using fixtures::vec;

TEST(StepSupport, ScaledNorm) {
    EXPECT_DOUBLE_EQ(scaled_step_norm(vec({3, 4}), vec({1, 1})), 5.0);
    EXPECT_DOUBLE_EQ(scaled_step_norm(vec({1, 2}), vec({2, 3})), std::sqrt(4.0 + 36.0));
    EXPECT_EQ(scaled_step_norm(vec({1, 2}), vec({2})), 0.0);
    EXPECT_EQ(scaled_step_norm(Eigen::VectorXd(), Eigen::VectorXd()), 0.0);
}

TEST(StepSupport, NewtonSolveAddsARelativeRidge) {
    Eigen::VectorXd delta;
    // Zero diagonal: ridge 1e-8, delta = score / 1e-8.
    ASSERT_TRUE(solve_ridged_newton(Eigen::MatrixXd::Zero(2, 2), vec({1, 1}), delta));
    EXPECT_NEAR(delta[0], 1e8, 1.0);
    EXPECT_NEAR(delta[1], 1e8, 1.0);
    // diag(4e6): ridge 0.04.
    ASSERT_TRUE(solve_ridged_newton(4e6 * Eigen::MatrixXd::Identity(2, 2), vec({4e6 + 0.04, 0}), delta));
    EXPECT_NEAR(delta[0], 1.0, 1e-12);
    EXPECT_EQ(delta[1], 0.0);
    // A singular indefinite matrix still gives a finite minimum-norm answer.
    Eigen::MatrixXd S(2, 2);
    S << 1, 1, 1, 1;
    ASSERT_TRUE(solve_ridged_newton(S, vec({2, 2}), delta));
    EXPECT_TRUE(delta.allFinite());
    EXPECT_NEAR((S * delta)[0], 2.0, 1e-6);
}

TEST(StepSupport, FreeSystemHoldsBoundaryComponentsPushedDown) {
    Eigen::MatrixXd AI(3, 3);
    AI << 1, 2, 3, 2, 5, 6, 3, 6, 9;
    Eigen::VectorXi flags;
    std::vector<int> free;
    Eigen::MatrixXd AI_free;
    Eigen::VectorXd score_free;
    ASSERT_TRUE(extract_free_system(AI, vec({-2, -1, 3}), vec({1e-9, 0.5, 0.3}), 1e-6, flags, free, AI_free,
                                               score_free));
    EXPECT_EQ(flags, (Eigen::VectorXi(3) << 1, 0, 0).finished());
    EXPECT_EQ(free, (std::vector<int>{1, 2}));
    EXPECT_EQ(AI_free, AI.bottomRightCorner(2, 2));
    EXPECT_EQ(score_free, vec({-1, 3}));
    // A positive score frees it; NaN in either keeps it free.
    ASSERT_TRUE(extract_free_system(AI, vec({2, -1, 3}), vec({1e-9, 0.5, 0.3}), 1e-6, flags, free, AI_free,
                                               score_free));
    EXPECT_EQ(free, (std::vector<int>{0, 1, 2}));
    ASSERT_TRUE(extract_free_system(AI, vec({std::nan(""), -1, 3}), vec({1e-9, 0.5, 0.3}), 1e-6, flags,
                                               free, AI_free, score_free));
    EXPECT_EQ(flags[0], 0);
    // Every component held.
    ASSERT_TRUE(extract_free_system(AI, vec({-1, -1, -1}), vec({0, 0, 0}), 1e-6, flags, free, AI_free,
                                               score_free));
    EXPECT_TRUE(free.empty());
    EXPECT_EQ(AI_free.size(), 0);
    EXPECT_EQ(score_free.size(), 0);
    // Sizes that disagree leave the outputs alone.
    free = {7};
    EXPECT_FALSE(extract_free_system(Eigen::MatrixXd::Identity(2, 2), vec({1, 1, 1}), vec({1, 1, 1}), 0,
                                                flags, free, AI_free, score_free));
    EXPECT_EQ(free, std::vector<int>{7});
}

TEST(StepSupport, FeasibleStepScale) {
    struct Case {
        Eigen::VectorXd sigma, step;
        double expected;
    };
    const Case cases[] = {
        {vec({1.0, 0.5}), vec({-2, 1}), 0.95 * 0.9 / 2.0},   // 0.4275
        {vec({0.1, 0.5}), vec({-1, 1}), 0.0},                // already at its floor
        {vec({1.0, 0.5}), vec({2, 1}), 1.0},                 // nothing decreases
        {vec({1.0, 0.5}), vec({-0.01, 0}), 1.0},             // far from the floor: capped at 1
        {vec({1.0, 0.3}), vec({0, -1}), 0.95 * 0.1 / 1.0},   // the residual uses its own floor 0.2
        {vec({1.0}), Eigen::VectorXd(), 1.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(feasible_step_scale(c.sigma, c.step, vec({0.1, 0.2}), 0.95), c.expected, 1e-15);
}

TEST(DoglegStep, DoglegLegMeetsTheRadiusBetweenCauchyAndNewton) {
    // Anisotropic curvature so the Cauchy and Newton points differ.
    Eigen::MatrixXd AI(2, 2);
    AI << 4, 1.5, 1.5, 1;
    const Eigen::VectorXd score = vec({1, 2});
    const Eigen::VectorXd d = vec({4, 1});
    // Scaled model: g = -score./d, B = D^-1 AI D^-1.
    const Eigen::VectorXd g = -score.cwiseQuotient(d);
    const Eigen::MatrixXd B = d.cwiseInverse().asDiagonal() * AI * d.cwiseInverse().asDiagonal();
    const Eigen::VectorXd zC = -(g.squaredNorm() / g.dot(B * g)) * g;
    const Eigen::VectorXd zN = -B.inverse() * g;
    ASSERT_LT(zC.norm(), zN.norm());
    const double radius = 0.5 * (zC.norm() + zN.norm());
    const DoglegStep s = compute_dogleg_step(AI, score, radius);
    ASSERT_TRUE(s.ok);
    EXPECT_NEAR(s.scaled_norm, radius, 1e-12);
    EXPECT_GT(s.newton_frac, 0.0);
    EXPECT_LT(s.newton_frac, 1.0);
    EXPECT_NEAR(s.newton_frac + s.cauchy_frac, 1.0, 1e-15);
    const Eigen::VectorXd z = zC + s.newton_frac * (zN - zC);
    EXPECT_TRUE(s.step.isApprox(z.cwiseQuotient(d), 1e-12));
    // No positive curvature along the gradient: the Cauchy point lies exactly
    // on the radius along the score.
    const DoglegStep flat = compute_dogleg_step(-Eigen::MatrixXd::Identity(2, 2), vec({3, 4}), 2.0);
    EXPECT_TRUE(flat.step.isApprox(vec({1.2, 1.6}), 1e-12));
    EXPECT_EQ(flat.newton_frac, 0.0);
    EXPECT_NEAR(flat.cauchy_frac, 1.0, 1e-12);
}

}  // namespace

}  // namespace quennix
