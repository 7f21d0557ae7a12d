/*
 * Carries a REML fit from one parameter point to the next, with a radius kept in radius_ between
 * calls. A call of step builds a quadratic model on the free components, tries dogleg steps
 * through the caller's trial function and shrinks the radius after each rejection, until one is
 * accepted or the trials run out. After that the configured fallback may run a line search. The
 * settings functions supply the constants and switches that step and shrink branch on.
 */
#include "numerics/trust_region.h"

#include <algorithm>
#include <cmath>

#include "numerics/reml_step_support.h"

namespace quennix {

TrustRegionSettings trust_region_uncapped_with_diagonal_fallback() {
    TrustRegionSettings s;
    s.scaling = DoglegScaling::AiDiagonal;
    s.first_radius_from = FirstRadius::NewtonDirection;
    s.first_radius_min = 1.0;
    s.first_radius_nan = 1.0;
    s.grow_rho = 0.99;
    // An infinite share makes the edge test false at a positive radius, so only rho > 0.99 can
    // grow the radius.
    s.grow_edge_share = std::numeric_limits<double>::infinity();
    s.grow_factor = 3.0;
    s.fallback = TrustRegionFallback::DiagonalStep;
    s.fallback_search = line_search_diagonal_fallback();
    return s;
}

TrustRegionSettings trust_region_capped_at_64() {
    TrustRegionSettings s;
    s.scaling = DoglegScaling::AiDiagonal;
    s.first_radius_from = FirstRadius::DoglegNewtonPoint;
    s.first_radius_min = 0.25;
    s.first_radius_nan = 0.25;
    s.radius_cap = 64.0;
    // Growth past 64 needs a Newton length above 64 in the current call: a length of 100 lifts the
    // cap to 100 for that call.
    s.cap_at_least_newton = true;
    s.gain_before_floor_clip = true;
    s.scale_by_product = true;
    return s;
}

TrustRegionSettings trust_region_relative_capped_at_4() {
    TrustRegionSettings s;
    s.scaling = DoglegScaling::ComponentSize;
    s.min_pivot = 1e-18;
    s.first_radius_min = 0.25;
    s.first_radius_max = 4.0;
    s.first_radius_nan = 0.25;
    s.radius_cap = 4.0;
    s.shrink_from_step = false;
    s.fallback = TrustRegionFallback::NewtonLineSearch;
    s.fallback_search = line_search_skipping_the_floor();
    s.scale_by_product = true;
    return s;
}

TrustRegionSettings trust_region_relative_keeping_one_percent() {
    TrustRegionSettings s = trust_region_relative_capped_at_4();
    // With floors of 0, a component at 0 would get scale 0 and the scaled step length would divide
    // by it.
    s.size_floor = 1e-12;
    s.floor_approach = 0.99;
    s.first_radius_nan = 4.0;
    s.min_step_length = 1e-12;
    s.fallback_search = line_search_evaluating_every_trial(6, 1e-8);
    s.scale_by_product = false;
    return s;
}

void TrustRegionController::shrink(double z) {
    // The test against 4 min_radius fits a shrink_factor of 0.25: above it, a quarter of r still
    // exceeds min_radius. A NaN z leaves r at the radius, since std::max then returns its first
    // argument.
    const double r = settings_.shrink_from_step ? std::max(radius_, z) : radius_;
    radius_ = r > 4.0 * settings_.min_radius ? settings_.shrink_factor * r : settings_.min_radius;
}

TrustRegionStep TrustRegionController::step(const TrustRegionStart& at, const RemlTrialFn& trial) {
    const TrustRegionSettings& s = settings_;
    const Eigen::Index m = at.sigma.size();
    const Eigen::Index f = static_cast<Eigen::Index>(at.free.size());
    Eigen::MatrixXd ai_free(f, f);
    Eigen::VectorXd score_free(f);
    for (Eigen::Index r = 0; r < f; ++r) {
        score_free[r] = at.score[at.free[r]];
        for (Eigen::Index c = 0; c < f; ++c) ai_free(r, c) = at.ai(at.free[r], at.free[c]);
    }
    // The metric's scale over all components, and its free part for the model.
    DoglegMetric metric;
    metric.scaling = s.scaling;
    metric.min_pivot = s.min_pivot;
    metric.scale_by_product = s.scale_by_product;
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(m);
    if (s.scaling == DoglegScaling::AiDiagonal) scale = ai_diagonal_scale(at.ai);
    if (s.scaling == DoglegScaling::ComponentSize) {
        for (Eigen::Index i = 0; i < m; ++i)
            scale[i] = std::max(std::fabs(at.sigma[i]), std::max(at.floors[i], s.size_floor));
        metric.size.resize(f);
        for (Eigen::Index j = 0; j < f; ++j) metric.size[j] = scale[at.free[j]];
    }
    const DoglegModel model(ai_free, score_free, metric);
    // |z| of a full step in parameter units.
    const auto scaled_norm = [&](const Eigen::VectorXd& p) {
        if (s.scaling == DoglegScaling::AiDiagonal) return scaled_step_norm(p, scale);
        if (s.scaling == DoglegScaling::ComponentSize) return p.cwiseQuotient(scale).norm();
        return p.norm();
    };

    double newton_length = std::numeric_limits<double>::quiet_NaN();
    if (std::isnan(radius_) || s.cap_at_least_newton)
        newton_length = s.first_radius_from == FirstRadius::DoglegNewtonPoint
                            ? model.step(std::numeric_limits<double>::infinity()).scaled_norm
                            : scaled_norm(at.newton);
    // A radius given to the constructor or left by an earlier call is kept. Otherwise a Newton
    // length of 0.1 under a minimum of 0.25 starts at 0.25.
    if (std::isnan(radius_))
        radius_ = std::isfinite(newton_length)
                      ? std::min(std::max(newton_length, s.first_radius_min), s.first_radius_max)
                      : s.first_radius_nan;
    const double cap = s.cap_at_least_newton && std::isfinite(newton_length) ? std::max(s.radius_cap, newton_length)
                                                                               : s.radius_cap;
    const double first_radius = radius_;

    TrustRegionStep out;
    for (int t = 0; t < s.trials; ++t) {
        const DoglegStep S = model.step(radius_);
        if (!S.ok) {
            shrink(0.0);
            continue;
        }
        Eigen::VectorXd p_free = S.step, z_free = S.scaled;
        double z = S.scaled_norm;
        // The negated comparisons here and below reject a NaN as well as a value that is too
        // small.
        if (!(z > s.min_step_length)) {
            shrink(z);
            continue;
        }
        const double full_gain = model.gain(p_free, z_free);
        if (!(full_gain > s.min_predicted_gain)) {
            shrink(z);
            continue;
        }
        Eigen::VectorXd p = scatter_free(at.free, p_free, m);
        const double alpha = at.feasible_scale ? (*at.feasible_scale)(at.sigma, p)
                                               : feasible_step_scale(at.sigma, p, at.floors, s.floor_approach);
        if (!(alpha > 0.0)) {
            shrink(z);
            continue;
        }
        double gain = full_gain;
        if (alpha < 1.0) {
            if (s.scaling == DoglegScaling::AiDiagonal) {
                p_free *= alpha;
            } else {
                z_free *= alpha;
                p_free = model.to_parameters(z_free);
            }
            p = scatter_free(at.free, p_free, m);
            z = s.scaling == DoglegScaling::AiDiagonal ? scaled_norm(p) : z_free.norm();
            // With the flag set, rho keeps the whole step's gain: a predicted 2 and a real gain of
            // 0.8 give 0.4, whatever the clipped step would predict.
            if (!s.gain_before_floor_clip) {
                gain = model.gain(p_free, z_free);
                if (!(gain > s.min_predicted_gain)) {
                    shrink(z);
                    continue;
                }
            }
        }
        // A share from feasible_scale replaces the floors' rule, so the clamp is what still holds
        // the candidate to the floors before it is evaluated.
        Eigen::VectorXd candidate = at.sigma + p;
        clamp_to_floors(candidate, at.floors);
        double value = 0.0;
        const bool evaluated = trial(candidate, value);
        const double rho = evaluated ? (value - at.logL + at.slack) / gain : std::numeric_limits<double>::quiet_NaN();
        // Written so that a NaN ratio rejects.
        if (!(rho > s.accept_rho)) {
            shrink(z);
            continue;
        }
        out.accepted = true;
        out.sigma = std::move(candidate);
        out.logL = value;
        out.newton_frac = S.newton_frac;
        out.rho = rho;
        out.radius = radius_;
        out.scaled_length = z;
        out.length = p.norm();
        // Under the defaults, radius 1 with |z| 0.9 and rho 0.5 grows to 1.8, while |z| 0.3 with
        // rho 0.9 leaves it at 1, as 2 x 0.3 is less. The cap can also lower a radius carried over
        // from a call with a longer Newton length.
        if (rho > s.grow_rho || z >= s.grow_edge_share * radius_)
            radius_ = std::min(std::max(radius_, s.grow_factor * std::max(z, s.min_radius)), cap);
        return out;
    }

    // Reports the radius the trials began with, because radius_ has been shrunk by the rejections
    // and stays so for the next call, even if the fallback succeeds.
    out.radius = first_radius;
    if (s.fallback == TrustRegionFallback::None) return out;
    Eigen::VectorXd direction = s.fallback == TrustRegionFallback::DiagonalStep
                                    ? diagonal_step_direction(at.ai, at.score, at.free)
                                    : at.newton;
    if (at.feasible_scale) {
        const double alpha = (*at.feasible_scale)(at.sigma, direction);
        if (alpha > 0.0 && alpha < 1.0) direction *= alpha;
    }
    const LineSearchResult ls =
        backtracking_line_search(at.sigma, direction, at.floors, at.logL, at.slack, s.fallback_search, trial);
    // On failure sigma stays empty and logL minus infinity, so callers must test accepted before
    // using either.
    if (!ls.accepted) return out;
    out.accepted = true;
    out.by_fallback = true;
    out.sigma = ls.sigma;
    out.logL = ls.logL;
    out.fraction = ls.fraction;
    return out;
}

}  // namespace quennix
