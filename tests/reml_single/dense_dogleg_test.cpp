// The dogleg steps on the two-parameter AI model, and the trust-region
// controller built on them.
#include "reml_single/dense_dogleg.h"

#include <gtest/gtest.h>

#include <cmath>

#include "reml_single/dense_trust_region.h"

namespace quennix {

namespace {

Eigen::Matrix2d mat(double a, double b, double c, double d) {
    Eigen::Matrix2d m;
    m << a, b, c, d;
    return m;
}

double model(const Eigen::Matrix2d& A, const Eigen::Vector2d& g, const Eigen::Vector2d& s) {
    return g.dot(s) - 0.5 * s.dot(A * s);
}

TEST(DenseUniDogleg, ScaledVariantWorkedExampleAndItsThreeLegs) {
    const Eigen::Matrix2d A = mat(4, 0, 0, 1);
    const Eigen::Vector2d g(4, 1);
    // Large radius: the Newton step, worked out by hand (D = diag(4, 1)).
    const DenseUniDoglegStep full = compute_dense_uni_dogleg_step(A, g, 100.0);
    ASSERT_TRUE(full.ok);
    EXPECT_NEAR(full.step(0), 1.0, 1e-15);
    EXPECT_NEAR(full.step(1), 1.0, 1e-15);
    EXPECT_NEAR(full.scaled_step_norm, std::sqrt(17.0), 1e-14);
    EXPECT_NEAR(full.predicted_increase, 2.5, 1e-14);
    // A Newton step of scaled length exactly r is taken whole.
    const DenseUniDoglegStep edge = compute_dense_uni_dogleg_step(A, g, std::sqrt(17.0));
    EXPECT_NEAR((edge.step - full.step).norm(), 0.0, 1e-14);

    // In scaled coordinates: g^ = (1, 1), B = diag(1/4, 1), Cauchy point
    // (g^'g^ / g^'Bg^) g^ = (1.6, 1.6), Newton point (4, 1).
    const Eigen::Vector2d cauchy(1.6, 1.6), newton(4.0, 1.0);
    const double cauchy_norm = cauchy.norm();
    // Radius at or below the Cauchy length: the gradient direction cut at r.
    for (double r : {cauchy_norm, 1.0}) {
        const DenseUniDoglegStep s = compute_dense_uni_dogleg_step(A, g, r);
        const Eigen::Vector2d z(s.step(0) * 4.0, s.step(1));
        EXPECT_NEAR(s.scaled_step_norm, r, 1e-12);
        EXPECT_NEAR((z - (r / cauchy_norm) * cauchy).norm(), 0.0, 1e-12) << r;
    }
    // Between the two: on the leg from the Cauchy to the Newton point, at length r.
    const double r = 3.0;
    const DenseUniDoglegStep leg = compute_dense_uni_dogleg_step(A, g, r);
    const Eigen::Vector2d z(leg.step(0) * 4.0, leg.step(1));
    EXPECT_NEAR(z.norm(), r, 1e-12);
    const Eigen::Vector2d d = newton - cauchy;
    const double tau = (z - cauchy).dot(d) / d.squaredNorm();
    EXPECT_GT(tau, 0.0);
    EXPECT_LT(tau, 1.0);
    EXPECT_NEAR((cauchy + tau * d - z).norm(), 0.0, 1e-12);
    EXPECT_NEAR(leg.predicted_increase, model(A, g, leg.step), 1e-14);
}

TEST(DenseUniDogleg, DegenerateModels) {
    // Negative definite: no curvature along the gradient, so the scaled gradient to the boundary.
    const DenseUniDoglegStep neg = compute_dense_uni_dogleg_step(mat(-2, 0, 0, -1), Eigen::Vector2d(2, 1), 0.5);
    ASSERT_TRUE(neg.ok);
    EXPECT_NEAR(neg.scaled_step_norm, 0.5, 1e-14);
    EXPECT_NEAR(neg.step(0) * 2.0 / (neg.step(1) * 1.0), 1.0, 1e-14);  // z along g^ = (1, 1)
    // A tiny diagonal entry is scaled by 1e-8.
    const DenseUniDoglegStep tiny = compute_dense_uni_dogleg_step(mat(1e-12, 0, 0, 1), Eigen::Vector2d(1e-9, 1), 1e9);
    ASSERT_TRUE(tiny.ok);
    EXPECT_TRUE(tiny.step.allFinite());
    // Singular but consistent A: a finite solution of A s = g, not a failure.
    const DenseUniDoglegStep singular = compute_dense_uni_dogleg_step(mat(1, 1, 1, 1), Eigen::Vector2d(1, 1), 1e6);
    ASSERT_TRUE(singular.ok);
    EXPECT_NEAR((mat(1, 1, 1, 1) * singular.step - Eigen::Vector2d(1, 1)).norm(), 0.0, 1e-12);
    // No radius: no step; a zero score: a zero step from the scaled variant, none from the plain one.
    for (double r : {0.0, -1.0, std::nan("")}) {
        EXPECT_FALSE(compute_dense_uni_dogleg_step(mat(1, 0, 0, 1), Eigen::Vector2d(1, 1), r).ok);
        EXPECT_FALSE(compute_dense_uni_plain_dogleg_step(mat(1, 0, 0, 1), Eigen::Vector2d(1, 1), r).ok);
    }
    const DenseUniDoglegStep zero = compute_dense_uni_dogleg_step(mat(1, 0, 0, 1), Eigen::Vector2d::Zero(), 1.0);
    EXPECT_TRUE(zero.ok);
    EXPECT_EQ(zero.step.norm(), 0.0);
    EXPECT_EQ(zero.predicted_increase, 0.0);
    const DenseUniDoglegStep plain_zero = compute_dense_uni_plain_dogleg_step(mat(1, 0, 0, 1), Eigen::Vector2d::Zero(), 1.0);
    EXPECT_FALSE(plain_zero.ok);
    EXPECT_EQ(plain_zero.scaled_step_norm, 0.0);
}

TEST(DenseUniDogleg, PlainVariantWorksInParameterUnits) {
    const Eigen::Matrix2d A = mat(4, 1, 1.2, 2);  // the off-diagonal is symmetrised to 1.1
    const Eigen::Matrix2d B = mat(4, 1.1, 1.1, 2);
    const Eigen::Vector2d g(1, -2);
    const Eigen::Vector2d newton = B.ldlt().solve(g);
    const DenseUniDoglegStep full = compute_dense_uni_plain_dogleg_step(A, g, 10.0);
    EXPECT_NEAR((full.step - newton).norm(), 0.0, 1e-14);
    EXPECT_NEAR(full.predicted_increase, model(B, g, newton), 1e-14);
    for (double r : {0.05, 0.3, 0.9 * newton.norm()}) {
        const DenseUniDoglegStep s = compute_dense_uni_plain_dogleg_step(A, g, r);
        EXPECT_NEAR(s.step.norm(), r, 1e-12);
        EXPECT_NEAR(s.scaled_step_norm, r, 1e-12);
        EXPECT_GT(s.predicted_increase, 0.0);
    }
    // A pivot at or below 1e-18 sends the Newton point to the minimum-norm solution.
    const DenseUniDoglegStep flat = compute_dense_uni_plain_dogleg_step(mat(1, 0, 0, 1e-20), Eigen::Vector2d(1, 0), 5.0);
    EXPECT_NEAR(flat.step(0), 1.0, 1e-12);
    EXPECT_NEAR(flat.step(1), 0.0, 1e-12);
}

// The controller on a concave quadratic likelihood: it reaches the maximiser
// whatever the scale of the variances, never crosses the floor, and gives up
// (accepted false) when no trial point can be evaluated.
TEST(DenseUniTrustRegion, ReachesTheOptimumAtAnyScaleAndRespectsTheFloor) {
    for (double scale : {1e-4, 1.0, 1e4}) {
        const Eigen::Vector2d optimum(2.0 * scale, 3.0 * scale);
        const Eigen::Matrix2d A = mat(50.0, 10.0, 10.0, 40.0) / (scale * scale);
        const auto loglik = [&](const Eigen::Vector2d& x) { return -0.5 * (x - optimum).dot(A * (x - optimum)); };
        Eigen::Vector2d x(0.5 * scale, 9.0 * scale);
        double radius = 0.0;
        int steps = 0;
        for (; steps < 30 && (x - optimum).norm() > 1e-9 * scale; ++steps) {
            const Eigen::Vector2d g = -A * (x - optimum);
            const DenseUniTrustRegionStep s = dense_uni_trust_region_step(
                radius, A, g, x, 0.0, loglik(x), [&](double a, double e, double& ll) {
                    ll = loglik(Eigen::Vector2d(a, e));
                    return true;
                });
            ASSERT_TRUE(s.accepted);
            EXPECT_GT(s.point.minCoeff(), 0.0);
            x = s.point;
        }
        EXPECT_LE(steps, 3) << scale;
        EXPECT_NEAR((x - optimum).norm(), 0.0, 1e-9 * scale) << scale;
    }
    // Steps towards a floor stop 5 % short of it.
    const Eigen::Matrix2d A = mat(1, 0, 0, 1);
    double radius = 0.0;
    Eigen::Vector2d reached;
    const auto toward_zero = dense_uni_trust_region_step(radius, A, Eigen::Vector2d(-10, 0), Eigen::Vector2d(1, 1), 0.5,
                                                         -10.0, [&](double a, double e, double& ll) {
                                                             reached = Eigen::Vector2d(a, e);
                                                             ll = 0.0;
                                                             return true;
                                                         });
    ASSERT_TRUE(toward_zero.accepted);
    EXPECT_NEAR(reached(0), 1.0 - 0.95 * 0.5, 1e-12);
    double radius2 = 0.0;
    int calls = 0;
    const auto refused = dense_uni_trust_region_step(radius2, A, Eigen::Vector2d(1, 1), Eigen::Vector2d(1, 1), 0.0, 0.0,
                                                     [&](double, double, double&) { return ++calls, false; });
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(calls, 12);
    EXPECT_LT(radius2, 1e-5);
}

}  // namespace

}  // namespace quennix
