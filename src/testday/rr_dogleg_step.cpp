/*
 * Runs the shared dogleg solver with plain scaling and copies its result, adding the step's
 * Euclidean length; a failed solve returns the default result with ok false.
 */
#include "testday/rr_dogleg_step.h"

#include "numerics/dogleg_step.h"

namespace quennix {

RRDoglegStep compute_rr_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, double radius) {
    DoglegMetric metric;
    metric.scaling = DoglegScaling::Plain;
    const DoglegStep s = compute_dogleg_step(AI, score, radius, metric);
    RRDoglegStep out;
    if (!s.ok) return out;
    out.ok = true;
    out.step = s.step;
    out.newton_fraction = s.newton_frac;
    out.step_norm = s.step.norm();
    return out;
}

}  // namespace quennix
