#include "reml_single/dense_dogleg.h"

#include <algorithm>
#include <cmath>

namespace quennix {

namespace {

// Newton point B^-1 g: the pivoted LDLT, or the minimum-norm least-squares
// solution when the LDLT breaks down (or, with `check_pivots`, when a pivot
// is not above it).
Eigen::Vector2d newton_point(const Eigen::Matrix2d& B, const Eigen::Vector2d& g, bool check_pivots) {
    const Eigen::LDLT<Eigen::Matrix2d> ldlt(B);
    bool usable = ldlt.info() == Eigen::Success;
    if (usable && check_pivots) usable = ldlt.vectorD()(0) > 1e-18 && ldlt.vectorD()(1) > 1e-18;
    if (usable) return ldlt.solve(g);
    return Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix2d>(B).solve(g);
}

// The dogleg path cut at radius r, for the model gradient g and matrix B (both
// in the coordinates where the region is measured).
Eigen::Vector2d dogleg_point(const Eigen::Matrix2d& B, const Eigen::Vector2d& g, double r, bool check_pivots) {
    const double curvature = g.dot(B * g);
    // Without positive curvature along the gradient the Cauchy point is the
    // gradient taken to the boundary; it counts as on the boundary even when
    // rounding leaves its length a hair below r.
    const bool no_curvature = curvature <= 1e-30;
    const Eigen::Vector2d cauchy = no_curvature ? Eigen::Vector2d((r / std::max(g.norm(), 1e-12)) * g)
                                                : Eigen::Vector2d((g.dot(g) / curvature) * g);
    const Eigen::Vector2d newton = newton_point(B, g, check_pivots);
    if (r >= newton.norm()) return newton;
    const double cauchy_norm = cauchy.norm();
    if (no_curvature || cauchy_norm >= r) return (r / std::max(cauchy_norm, 1e-12)) * cauchy;

    // tau with ||cauchy + tau d|| = r on the leg towards the Newton point.
    const Eigen::Vector2d d = newton - cauchy;
    const double h = d.dot(d);
    double tau = 1.0;
    if (h > 1e-30) {
        const double lin = 2.0 * cauchy.dot(d);
        const double disc = lin * lin - 4.0 * h * (cauchy.dot(cauchy) - r * r);
        const double q = std::sqrt(std::max(disc, 0.0));
        const double tau1 = (q - lin) / (2.0 * h), tau2 = -(q + lin) / (2.0 * h);
        if (tau1 >= 0.0 && tau1 <= 1.0) {
            tau = tau1;
        } else if (tau1 > 1.0) {
            tau = (tau2 >= 0.0 && tau2 <= 1.0) ? tau2 : 1.0;
        } else {
            tau = std::max(tau2, 0.0);
        }
    }
    return cauchy + tau * d;
}

Eigen::Matrix2d symmetrised(Eigen::Matrix2d B) {
    const double off = 0.5 * (B(0, 1) + B(1, 0));
    B(0, 1) = B(1, 0) = off;
    return B;
}

}  // namespace

DenseUniDoglegStep compute_dense_uni_dogleg_step(const Eigen::Matrix2d& A, const Eigen::Vector2d& g, double r) {
    DenseUniDoglegStep result;
    if (!(r > 0.0)) return result;
    const Eigen::Vector2d d(std::max(std::abs(A(0, 0)), 1e-8), std::max(std::abs(A(1, 1)), 1e-8));
    const Eigen::Vector2d g_scaled = g.cwiseQuotient(d);
    Eigen::Matrix2d B;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) B(i, j) = A(i, j) / (d(i) * d(j));
    const Eigen::Vector2d z = dogleg_point(symmetrised(B), g_scaled, r, false);
    result.ok = true;
    result.scaled_step_norm = z.norm();
    result.step = z.cwiseQuotient(d);
    result.predicted_increase = g.dot(result.step) - 0.5 * result.step.dot(A * result.step);
    return result;
}

DenseUniDoglegStep compute_dense_uni_plain_dogleg_step(const Eigen::Matrix2d& A, const Eigen::Vector2d& g, double r) {
    DenseUniDoglegStep result;
    if (!(r > 0.0) || !(g.norm() > 0.0)) return result;
    const Eigen::Matrix2d B = symmetrised(A);
    const Eigen::Vector2d s = dogleg_point(B, g, r, true);
    result.ok = true;
    result.scaled_step_norm = s.norm();
    result.step = s;
    result.predicted_increase = g.dot(s) - 0.5 * s.dot(B * s);
    return result;
}

}  // namespace quennix
