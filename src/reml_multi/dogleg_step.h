#pragma once
// One trust-region dogleg step of an average-information REML iteration, in
// coordinates scaled by the AI diagonal. It only proposes the step: the step
// controllers evaluate the likelihood and decide whether to take it.
#include <Eigen/Dense>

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
MultiREMLDoglegStep compute_multi_reml_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                                   double radius);

}  // namespace quennix
