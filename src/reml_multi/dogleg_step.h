#pragma once
// The multi-component name of the shared dogleg step (numerics/dogleg_step.h)
// in the AI-diagonal metric, kept for the sparse loop until it uses the shared
// trust-region controller itself.
#include <Eigen/Dense>

#include "numerics/dogleg_step.h"

namespace quennix {

struct MultiREMLDoglegStep {
    bool ok = false;
    Eigen::VectorXd step;      // in the variance components, ordered as the score
    double newton_frac = 0.0;  // 1 full Newton step, 0 steepest descent only, tau on the dogleg leg
    double cauchy_frac = 0.0;  // 0 full Newton, radius/|z_C| truncated Cauchy, 1 - tau on the leg
    double scaled_norm = 0.0;  // |z|, the step's length in scaled coordinates
};

// Step of the quadratic model of -logL with gradient -score and curvature AI
// inside |z| <= radius, z = d .* step, d_i = max(|AI_ii|, 1e-8). Not ok for
// inconsistent sizes or radius <= 0; a singular or indefinite AI never fails.
inline MultiREMLDoglegStep compute_multi_reml_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                                          double radius) {
    const DoglegStep s = compute_dogleg_step(AI, score, radius);
    return {s.ok, s.step, s.newton_frac, s.cauchy_frac, s.scaled_norm};
}

}  // namespace quennix
