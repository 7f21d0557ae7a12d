#pragma once
// The shared REML driver (numerics/reml_driver.h) as the dense single-trait
// methods run it over (sigma_a2, sigma_e2): their settings and their evaluation.
#include <Eigen/Dense>

#include "numerics/reml_driver.h"
#include "reml_single/dense_single_result.h"

namespace quennix {

// The floors are 1e-10 of the trait's variance: a variance at or below 1e-4 of
// it that its score pushes down is held on its floor (the boundary estimate)
// while the other one is fitted alone; the step then need not creep down to
// the floor by fractions, with the other variance following a joint step that
// does not apply there.
constexpr double DENSE_HOLD_OVER_FLOOR = 1e6;

// max(max_iter, 3) iterations; both variances kept at or above `floor` (the
// start values taken as they are) and held there at a boundary; from iteration
// 3 the change test `measure` < `tolerance` and the rule for a rejected step;
// no evaluation after the loop.
inline RemlDriverSettings dense_reml_driver_settings(int max_iter, double floor, LoglChange measure,
                                                     double tolerance, RejectedStep on_rejected) {
    RemlDriverSettings settings;
    settings.max_iter = dense_reml_iteration_limit(max_iter);
    settings.min_iterations = MIN_REML_ITERATIONS;
    settings.floors = Eigen::Vector2d(floor, floor);
    settings.clamp_start = false;
    settings.active_threshold = DENSE_HOLD_OVER_FLOOR * floor;
    settings.hold_on_floor = true;
    settings.stop.first_test = MIN_REML_ITERATIONS;
    settings.stop.measure = measure;
    settings.stop.logl_tol = tolerance;
    settings.stop.on_rejected = on_rejected;
    settings.final_evaluation = false;
    return settings;
}

// The driver's evaluation: with score and AI, `iterate(sigma)` gives the
// iteration's record (loglik, score, ai, newton); otherwise
// `trial(sigma_a2, sigma_e2, logL)` evaluates a trial point.
template <typename Iterate, typename Trial>
RemlEvaluation dense_reml_evaluation(const Eigen::VectorXd& sigma, bool want_ai, Iterate&& iterate, Trial&& trial) {
    RemlEvaluation e;
    if (!want_ai) {
        e.ok = trial(sigma[0], sigma[1], e.logL);
        return e;
    }
    const auto& it = iterate(sigma);
    e.ok = true;
    e.logL = it.loglik;
    e.score = it.score;
    e.ai = it.ai;
    e.newton = it.newton;
    return e;
}

}  // namespace quennix
