/*
 * Builds a quadratic model in scaled coordinates and returns its dogleg step within a given
 * radius. The constructor turns the score and AI into a gradient g_ and a symmetric curvature B_
 * for the chosen scaling. step() then works wholly in those coordinates: it compares the radius
 * with the Newton and Cauchy points, picks one or a point between them, and converts back to
 * parameter units at the end. Inconsistent sizes do not throw; they surface as a step whose ok is
 * false.
 */
#include "numerics/dogleg_step.h"

#include <algorithm>
#include <cmath>

#include "numerics/reml_step_support.h"

namespace quennix {

namespace {

// Absolute thresholds: the first serves both the curvature along the gradient and the squared
// length of the leg, the second keeps divisions by a norm away from zero.
constexpr double NO_CURVATURE = 1e-30;
constexpr double MIN_GRADIENT_NORM = 1e-12;

Eigen::VectorXd newton_point(const Eigen::MatrixXd& B, const Eigen::VectorXd& g, double min_pivot) {
    Eigen::LDLT<Eigen::MatrixXd> ldlt(B);
    bool usable = ldlt.info() == Eigen::Success;
    // The default min_pivot of minus infinity skips this test, so an indefinite B with a
    // successful factorisation is still solved by LDLT; a min_pivot of 0 would demand positive
    // pivots throughout.
    if (usable && std::isfinite(min_pivot)) usable = (ldlt.vectorD().array() > min_pivot).all();
    if (usable) return ldlt.solve(g);
    return Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(B).solve(g);
}

}  // namespace

// AI and score are held by reference, not copied, so both must outlive the model and stay
// unchanged between construction and later calls of gain().
DoglegModel::DoglegModel(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, const DoglegMetric& metric)
    : AI_(AI), score_(score), metric_(metric) {
    const Eigen::Index m = score.size();
    consistent_ = AI.rows() == m && AI.cols() == m;
    if (metric.scaling == DoglegScaling::ComponentSize) consistent_ = consistent_ && metric.size.size() == m;
    if (!consistent_) return;
    Eigen::MatrixXd M;
    switch (metric.scaling) {
        case DoglegScaling::AiDiagonal:
            d_ = ai_diagonal_scale(AI);
            // Dividing by d keeps g'z equal to score's for z = d s. With AI = 4 and score = 2: d =
            // 4, g = 0.5, B = 4 / 16 = 0.25, so the Newton point is z = 2 and s = 2 / 4 = 0.5, the
            // same as score / AI.
            g_ = score.cwiseQuotient(d_);
            if (metric.scale_by_product) {
                M.resize(m, m);
                for (Eigen::Index i = 0; i < m; ++i)
                    for (Eigen::Index j = 0; j < m; ++j) M(i, j) = AI(i, j) / (d_[i] * d_[j]);
            } else {
                M = d_.cwiseInverse().asDiagonal() * AI * d_.cwiseInverse().asDiagonal();
            }
            break;
        case DoglegScaling::ComponentSize:
            d_ = metric.size;
            // Here s = d z, so the scale multiplies: with d = 2, score = 3 and s = 1, z = 0.5 and
            // g = 6, and g z = 3 = score s.
            g_ = d_.cwiseProduct(score);
            if (metric.scale_by_product) {
                M.resize(m, m);
                for (Eigen::Index i = 0; i < m; ++i)
                    for (Eigen::Index j = 0; j < m; ++j) M(i, j) = d_[i] * d_[j] * AI(i, j);
            } else {
                M = d_.asDiagonal() * AI * d_.asDiagonal();
            }
            break;
        case DoglegScaling::Plain:
            d_ = Eigen::VectorXd::Ones(m);
            g_ = score;
            M = AI;
            break;
    }
    // Averaging leaves z'Mz unchanged, and makes the LDLT, which reads one triangle, see the same
    // matrix as the products with B_, which read both.
    B_ = 0.5 * (M + M.transpose());
}

Eigen::VectorXd DoglegModel::to_scaled(const Eigen::VectorXd& step) const {
    switch (metric_.scaling) {
        case DoglegScaling::AiDiagonal: return step.cwiseProduct(d_);
        case DoglegScaling::ComponentSize: return step.cwiseQuotient(d_);
        case DoglegScaling::Plain: break;
    }
    return step;
}

Eigen::VectorXd DoglegModel::to_parameters(const Eigen::VectorXd& scaled) const {
    switch (metric_.scaling) {
        case DoglegScaling::AiDiagonal: return scaled.cwiseQuotient(d_);
        case DoglegScaling::ComponentSize: return d_.cwiseProduct(scaled);
        case DoglegScaling::Plain: break;
    }
    return scaled;
}

// Only `scaled` is read under ComponentSize and only `step` otherwise, so the two must describe
// the same step; the forms then agree up to rounding.
double DoglegModel::gain(const Eigen::VectorXd& step, const Eigen::VectorXd& scaled) const {
    if (metric_.scaling == DoglegScaling::ComponentSize) return g_.dot(scaled) - 0.5 * scaled.dot(B_ * scaled);
    return score_.dot(step) - 0.5 * step.dot(AI_ * step);
}

DoglegStep DoglegModel::step(double radius) const {
    DoglegStep result;
    // NaN radius fails the test as well.
    if (!consistent_ || !(radius > 0.0)) return result;
    const Eigen::Index m = g_.size();
    if (m == 0) {
        result.ok = true;
        return result;
    }
    const double curvature = g_.dot(B_ * g_);
    // Without positive curvature along the gradient the Cauchy point is the
    // gradient taken to the boundary, and counts as on it.
    const bool no_curvature = curvature <= NO_CURVATURE;
    // With positive curvature this is the model's maximum along g, at the multiple g'g / g'Bg.
    const Eigen::VectorXd zc = no_curvature ? Eigen::VectorXd((radius / std::max(g_.norm(), MIN_GRADIENT_NORM)) * g_)
                                            : Eigen::VectorXd((g_.dot(g_) / curvature) * g_);
    const Eigen::VectorXd zn = newton_point(B_, g_, metric_.min_pivot);

    Eigen::VectorXd z;
    const double zc_norm = zc.norm();
    // Tested first, so a Newton point inside the region wins whatever the Cauchy point is. A zero
    // score ends here with a zero step and newton_frac 1.
    if (radius >= zn.norm()) {
        z = zn;
        result.newton_frac = 1.0;
        result.cauchy_frac = 0.0;
    } else if (no_curvature || zc_norm >= radius) {
        // Rescales the Cauchy point to the boundary: length 4 with radius 1 gives t = 0.25. The
        // no_curvature test is explicit because rounding could leave that point just short of the
        // radius.
        const double t = radius / std::max(zc_norm, MIN_GRADIENT_NORM);
        z = t * zc;
        result.newton_frac = 0.0;
        result.cauchy_frac = t;
    } else {
        // tau with |zc + tau v| = radius on the leg towards the Newton point.
        const Eigen::VectorXd v = zn - zc;
        // Solves a tau^2 + b tau + c = 0. For zc = 1, zn = 3 on a line and radius 2: a = 4, b = 4,
        // c = -3, the root is 8, tau1 = 0.5 and z = 2.
        const double a = v.dot(v), b = 2.0 * zc.dot(v), c = zc.dot(zc) - radius * radius;
        double tau = 1.0;
        // When the two points practically coincide there is no leg to cut, and tau stays 1.
        if (a > NO_CURVATURE) {
            const double s = std::sqrt(std::max(b * b - 4.0 * a * c, 0.0));
            const double tau1 = (s - b) * 0.5 / a;
            const double tau2 = -(s + b) * 0.5 / a;
            // The Cauchy point lies inside and the Newton point outside, so in exact arithmetic
            // tau1 falls between 0 and 1; the other branches catch rounding and keep tau in that
            // range.
            if (tau1 >= 0.0) {
                tau = tau1 <= 1.0 ? tau1 : (tau2 >= 0.0 && tau2 <= 1.0 ? tau2 : 1.0);
            } else {
                tau = std::max(tau2, 0.0);
            }
        }
        z = zc + tau * v;
        result.newton_frac = tau;
        result.cauchy_frac = 1.0 - tau;
    }
    result.scaled = z;
    result.step = to_parameters(z);
    result.scaled_norm = z.norm();
    result.ok = true;
    return result;
}

DoglegStep compute_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, double radius,
                               const DoglegMetric& metric) {
    return DoglegModel(AI, score, metric).step(radius);
}

}  // namespace quennix
