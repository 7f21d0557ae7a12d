// The dogleg step on the two-parameter AI model under the three metrics.
#include "numerics/dogleg_step.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dense_fixtures.h"

namespace quennix {

namespace {

using fixtures::mat2;

double model(const Eigen::MatrixXd& A, const Eigen::VectorXd& g, const Eigen::VectorXd& s) {
    return g.dot(s) - 0.5 * s.dot(A * s);
}

DoglegMetric plain_metric() {
    DoglegMetric m;
    m.scaling = DoglegScaling::Plain;
    m.min_pivot = 1e-18;
    return m;
}

TEST(DoglegStep, AiScaledWorkedExampleAndItsThreeLegs) {
    const Eigen::MatrixXd A = mat2(4, 0, 0, 1);
    const Eigen::VectorXd g = Eigen::Vector2d(4, 1);
    const DoglegModel m(A, g, DoglegMetric{});
    // Large radius: the Newton step, worked out by hand (D = diag(4, 1)).
    const DoglegStep full = m.step(100.0);
    ASSERT_TRUE(full.ok);
    EXPECT_NEAR(full.step(0), 1.0, 1e-15);
    EXPECT_NEAR(full.step(1), 1.0, 1e-15);
    EXPECT_NEAR(full.scaled_norm, std::sqrt(17.0), 1e-14);
    EXPECT_NEAR(m.gain(full.step, full.scaled), 2.5, 1e-14);
    // A Newton step of scaled length exactly r is taken whole.
    const DoglegStep edge = m.step(std::sqrt(17.0));
    EXPECT_NEAR((edge.step - full.step).norm(), 0.0, 1e-14);

    // In scaled coordinates: g^ = (1, 1), B = diag(1/4, 1), Cauchy point
    // (g^'g^ / g^'Bg^) g^ = (1.6, 1.6), Newton point (4, 1).
    const Eigen::Vector2d cauchy(1.6, 1.6), newton(4.0, 1.0);
    const double cauchy_norm = cauchy.norm();
    // Radius at or below the Cauchy length: the gradient direction cut at r.
    for (double r : {cauchy_norm, 1.0}) {
        const DoglegStep s = m.step(r);
        const Eigen::Vector2d z(s.step(0) * 4.0, s.step(1));
        EXPECT_NEAR(s.scaled_norm, r, 1e-12);
        EXPECT_NEAR((z - (r / cauchy_norm) * cauchy).norm(), 0.0, 1e-12) << r;
    }
    // Between the two: on the leg from the Cauchy to the Newton point, at length r.
    const double r = 3.0;
    const DoglegStep leg = m.step(r);
    const Eigen::Vector2d z(leg.step(0) * 4.0, leg.step(1));
    EXPECT_NEAR(z.norm(), r, 1e-12);
    const Eigen::Vector2d d = newton - cauchy;
    const double tau = (z - cauchy).dot(d) / d.squaredNorm();
    EXPECT_GT(tau, 0.0);
    EXPECT_LT(tau, 1.0);
    EXPECT_NEAR((cauchy + tau * d - z).norm(), 0.0, 1e-12);
    EXPECT_NEAR(tau, leg.newton_frac, 1e-12);
    EXPECT_NEAR(m.gain(leg.step, leg.scaled), model(A, g, leg.step), 1e-14);
}

TEST(DoglegStep, DegenerateModels) {
    // Negative definite: no curvature along the gradient, so the scaled gradient to the boundary.
    const DoglegStep neg = compute_dogleg_step(mat2(-2, 0, 0, -1), Eigen::Vector2d(2, 1), 0.5);
    ASSERT_TRUE(neg.ok);
    EXPECT_NEAR(neg.scaled_norm, 0.5, 1e-14);
    EXPECT_NEAR(neg.step(0) * 2.0 / (neg.step(1) * 1.0), 1.0, 1e-14);  // z along g^ = (1, 1)
    // A tiny diagonal entry is scaled by 1e-8.
    const DoglegStep tiny = compute_dogleg_step(mat2(1e-12, 0, 0, 1), Eigen::Vector2d(1e-9, 1), 1e9);
    ASSERT_TRUE(tiny.ok);
    EXPECT_TRUE(tiny.step.allFinite());
    // Singular but consistent A: a finite solution of A s = g, not a failure.
    const DoglegStep singular = compute_dogleg_step(mat2(1, 1, 1, 1), Eigen::Vector2d(1, 1), 1e6);
    ASSERT_TRUE(singular.ok);
    EXPECT_NEAR((mat2(1, 1, 1, 1) * singular.step - Eigen::Vector2d(1, 1)).norm(), 0.0, 1e-12);
    // No radius or inconsistent sizes: no step; a zero score: a zero step under every metric.
    DoglegMetric size;
    size.scaling = DoglegScaling::ComponentSize;
    size.size = Eigen::Vector2d(2.0, 3.0);
    for (const DoglegMetric& metric : {DoglegMetric{}, plain_metric(), size}) {
        for (double r : {0.0, -1.0, std::nan("")})
            EXPECT_FALSE(compute_dogleg_step(mat2(1, 0, 0, 1), Eigen::Vector2d(1, 1), r, metric).ok);
        EXPECT_FALSE(compute_dogleg_step(mat2(1, 0, 0, 1), Eigen::Vector3d(1, 1, 1), 1.0, metric).ok);
        const DoglegStep zero = compute_dogleg_step(mat2(1, 0, 0, 1), Eigen::Vector2d::Zero(), 1.0, metric);
        EXPECT_TRUE(zero.ok);
        EXPECT_EQ(zero.step.norm(), 0.0);
    }
}

TEST(DoglegStep, PlainMetricWorksInParameterUnits) {
    const Eigen::MatrixXd A = mat2(4, 1, 1.2, 2);  // the off-diagonal is symmetrised to 1.1
    const Eigen::MatrixXd B = mat2(4, 1.1, 1.1, 2);
    const Eigen::VectorXd g = Eigen::Vector2d(1, -2);
    const Eigen::VectorXd newton = B.ldlt().solve(g);
    const DoglegModel m(A, g, plain_metric());
    const DoglegStep full = m.step(10.0);
    EXPECT_NEAR((full.step - newton).norm(), 0.0, 1e-14);
    EXPECT_NEAR(m.gain(full.step, full.scaled), model(B, g, newton), 1e-14);
    for (double r : {0.05, 0.3, 0.9 * newton.norm()}) {
        const DoglegStep s = m.step(r);
        EXPECT_NEAR(s.step.norm(), r, 1e-12);
        EXPECT_NEAR(s.scaled_norm, r, 1e-12);
        EXPECT_GT(m.gain(s.step, s.scaled), 0.0);
    }
    // A pivot at or below 1e-18 sends the Newton point to the minimum-norm solution.
    const DoglegStep flat = compute_dogleg_step(mat2(1, 0, 0, 1e-20), Eigen::Vector2d(1, 0), 5.0, plain_metric());
    EXPECT_NEAR(flat.step(0), 1.0, 1e-12);
    EXPECT_NEAR(flat.step(1), 0.0, 1e-12);
}

TEST(DoglegStep, ComponentSizeMetricMeasuresRelativeChange) {
    // With sizes (2, 3) the region bounds s_i / d_i; the Newton step (1, 1.5)
    // has relative length |(0.5, 0.5)|, the step cut at 0.1 keeps its direction
    // when the scaled model is isotropic (AI = D^-2).
    const Eigen::Vector2d d(2.0, 3.0);
    const Eigen::MatrixXd A = d.cwiseInverse().cwiseAbs2().asDiagonal();
    const Eigen::VectorXd score = A * Eigen::Vector2d(1.0, 1.5);
    DoglegMetric metric;
    metric.scaling = DoglegScaling::ComponentSize;
    metric.size = d;
    const DoglegModel m(A, score, metric);
    const DoglegStep full = m.step(1.0);
    EXPECT_NEAR((full.step - Eigen::Vector2d(1.0, 1.5)).norm(), 0.0, 1e-14);
    EXPECT_NEAR(full.scaled_norm, std::sqrt(0.5), 1e-14);
    const DoglegStep cut = m.step(0.1);
    EXPECT_NEAR(cut.step.cwiseQuotient(d).norm(), 0.1, 1e-14);
    EXPECT_NEAR(cut.step(1) / cut.step(0), 1.5, 1e-12);
    EXPECT_NEAR(m.gain(cut.step, cut.scaled), model(A, score, cut.step), 1e-14);
}

}  // namespace

}  // namespace quennix
