/*
 * Tries ever shorter steps from sigma until one keeps the log-likelihood; small builders fill in
 * the settings for the different methods. The search first shortens its own copy of the direction,
 * by the relative cap and then by the distance to the floors, and then halves t, so the reported
 * fraction counts from the shortened direction. A trial meets the floor test, the clamp and the
 * evaluation in that order. When no fraction passes, the result keeps its defaults, with accepted
 * false.
 */
#include "numerics/line_search.h"

#include <algorithm>
#include <cmath>

#include "numerics/reml_step_support.h"

namespace quennix {

namespace {

// A component below its floor, or one the direction moves that is at or below
// it (a component held on its floor does not move).
bool reaches_floor(const Eigen::VectorXd& candidate, const Eigen::VectorXd& direction, const Eigen::VectorXd& floors) {
    for (Eigen::Index i = 0; i < candidate.size(); ++i) {
        if (candidate[i] < floors[i]) return true;
        // The negated comparison also catches a NaN candidate, which a plain <= would let through.
        if (direction[i] != 0.0 && !(candidate[i] > floors[i])) return true;
    }
    return false;
}

}  // namespace

LineSearchSettings line_search_skipping_the_floor() {
    LineSearchSettings s;
    s.fractions = 20;
    s.slack = 1e-8;
    s.skip_at_floor = true;
    return s;
}

LineSearchSettings line_search_evaluating_every_trial(int fractions, double slack) {
    LineSearchSettings s;
    s.fractions = fractions;
    s.slack = slack;
    return s;
}

LineSearchSettings approaching_the_floor(LineSearchSettings settings, double approach, double project_within) {
    settings.floor_approach = approach;
    settings.project_within = project_within;
    return settings;
}

LineSearchSettings line_search_capped_newton() {
    LineSearchSettings s;
    s.fractions = 20;
    s.max_relative_change = 2.0;
    s.floor_approach = 0.95;
    s.clamp = true;
    return s;
}

LineSearchSettings line_search_diagonal_fallback() {
    LineSearchSettings s;
    s.fractions = 10;
    s.max_relative_change = 0.5;
    s.clamp = true;
    return s;
}

LineSearchResult backtracking_line_search(const Eigen::VectorXd& sigma, Eigen::VectorXd direction,
                                          const Eigen::VectorXd& floors, double logL, double extra_slack,
                                          const LineSearchSettings& settings, const RemlTrialFn& trial) {
    LineSearchResult result;
    if (std::isfinite(settings.max_relative_change)) {
        double largest = 0.0;
        for (Eigen::Index i = 0; i < direction.size(); ++i)
            largest = std::max(largest, std::fabs(direction[i]) / std::max(std::fabs(sigma[i]), floors[i]));
        // With sigma_i = 2 and a direction of 10, largest is 5; a cap of 2 then scales by 0.4 and
        // the component moves by 4. One factor for the whole vector keeps its heading.
        if (largest > settings.max_relative_change) direction *= settings.max_relative_change / largest;
    }
    bool clamp = settings.clamp;
    if (settings.floor_approach > 0.0) {
        bool near_floor = false;
        // Looks at the direction as the cap left it, so a step already cut short of the floor does
        // not switch to clamping.
        for (Eigen::Index i = 0; i < direction.size(); ++i)
            near_floor = near_floor || (sigma[i] + direction[i] < floors[i] &&
                                        sigma[i] <= settings.project_within * floors[i]);
        const double feasible = feasible_step_scale(sigma, direction, floors, settings.floor_approach);
        if (near_floor) {
            clamp = true;
        } else {
            // Also true for NaN: the search then ends without a single evaluation.
            if (!(feasible > 0.0)) return result;
            direction *= feasible;
        }
    }
    const double slack = settings.slack + extra_slack;
    double t = 1.0;
    for (int k = 0; k < settings.fractions; ++k, t *= 0.5) {
        Eigen::VectorXd candidate = sigma + t * direction;
        // A skipped trial still uses up one of the fractions and halves t.
        if (settings.skip_at_floor && reaches_floor(candidate, direction, floors)) continue;
        if (clamp) clamp_to_floors(candidate, floors);
        double value = 0.0;
        // Written so that a NaN log-likelihood fails the test.
        if (!trial(candidate, value) || !(value >= logL - slack)) continue;
        result.accepted = true;
        result.sigma = std::move(candidate);
        result.logL = value;
        result.fraction = t;
        return result;
    }
    return result;
}

}  // namespace quennix
