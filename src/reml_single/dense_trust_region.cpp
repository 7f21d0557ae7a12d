/*
 * Finds one acceptable step for the pair of variances by trying dogleg steps inside a radius that
 * the caller keeps between iterations. The Newton length is computed first, since it sets both the
 * cap and a radius not yet set. A rejected trial shrinks the radius and tries again; an accepted
 * one may widen it and returns at once.
 */
#include "reml_single/dense_trust_region.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "reml_single/dense_dogleg.h"

namespace quennix {

namespace {

constexpr int TRIALS = 12;
constexpr double MIN_START_RADIUS = 0.25;
constexpr double TRUST_MAX_RADIUS = 64.0;
constexpr double BOUNDARY_FRACTION = 0.95;
constexpr double TRUST_ACCEPT_RATIO = 1e-4;

}  // namespace

DenseUniTrustRegionStep dense_uni_trust_region_step(
    double& radius, const Eigen::Matrix2d& ai, const Eigen::Vector2d& score, const Eigen::Vector2d& from,
    double floor, double loglik, const std::function<bool(double, double, double&)>& trial) {
    // The Newton step's length in the region's metric.
    const double newton_length =
        compute_dense_uni_dogleg_step(ai, score, std::numeric_limits<double>::infinity()).scaled_step_norm;
    const double cap = std::isfinite(newton_length) ? std::max(TRUST_MAX_RADIUS, newton_length) : TRUST_MAX_RADIUS;
    if (!(radius > 0.0))
        radius = std::isfinite(newton_length) ? std::max(newton_length, MIN_START_RADIUS) : MIN_START_RADIUS;

    DenseUniTrustRegionStep result;
    double last_scaled_length = 0.0;
    const auto shrink = [&] {
        const double m = std::max(radius, last_scaled_length);
        // A quarter of 4e-12 is 1e-12, so the two branches meet there and the radius stays
        // positive, which matters because a radius of zero would count as unset on the next call.
        radius = m > 4e-12 ? 0.25 * m : 1e-12;
    };
    for (int t = 0; t < TRIALS; ++t) {
        const DenseUniDoglegStep s = compute_dense_uni_dogleg_step(ai, score, radius);
        last_scaled_length = s.scaled_step_norm;
        // The negated comparison also turns away a NaN prediction, and it keeps the division for
        // rho away from zero.
        if (!s.ok || !(s.predicted_increase > 1e-12)) {
            shrink();
            continue;
        }
        double alpha = 1.0;
        // With a variance at 1.0, a floor of 0 and a step of -2, alpha becomes 0.95 x 1 / 2 =
        // 0.475 and the point lands at 0.05. One alpha scales both components, so the direction is
        // kept.
        for (int k = 0; k < 2; ++k)
            if (s.step(k) < 0.0) alpha = std::min(alpha, BOUNDARY_FRACTION * (floor - from(k)) / s.step(k));
        // A variance already on its floor with a downward step gives alpha 0, so there is no move
        // to try.
        if (!(alpha > 0.0)) {
            shrink();
            continue;
        }
        const Eigen::Vector2d point = from + alpha * s.step;
        double trial_loglik = 0.0;
        if (!trial(point(0), point(1), trial_loglik)) {
            shrink();
            continue;
        }
        const double rho = (trial_loglik - loglik) / s.predicted_increase;
        if (!(rho > TRUST_ACCEPT_RATIO)) {
            shrink();
            continue;
        }
        const double taken = alpha * s.scaled_step_norm;
        // At radius 1, an accepted step of length 1 doubles the radius to 2 even with rho 0.5; one
        // of length 0.3 leaves it at 1.
        if (rho > 0.75 || taken >= 0.8 * radius) radius = std::min(std::max(radius, 2.0 * taken), cap);
        result.accepted = true;
        result.point = point;
        result.loglik = trial_loglik;
        result.length = (alpha * s.step).norm();
        return result;
    }
    return result;
}

}  // namespace quennix
