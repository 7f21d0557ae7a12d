#pragma once
// Powell's dogleg on the two-parameter AI model of the dense single-trait REML
// methods: theta = (sigma_a2, sigma_e2), score g, average-information matrix A,
// model m(s) = g's - s'As/2, trust radius r. Pure functions: the callers own the
// radius and decide whether to accept a step.
#include <Eigen/Dense>

namespace quennix {

struct DenseUniDoglegStep {
    bool ok = false;                  // a step was produced (all other fields 0 otherwise)
    Eigen::Vector2d step = Eigen::Vector2d::Zero();  // (d sigma_a2, d sigma_e2) in parameter units
    double predicted_increase = 0.0;  // m(step)
    double scaled_step_norm = 0.0;    // length of the step where the trust region is measured
};

// Trust region measured in coordinates scaled by max(|A_ii|, 1e-8): ||D s|| <= r.
// Used by the direct and Cholesky methods. A zero score gives ok with a zero step.
DenseUniDoglegStep compute_dense_uni_dogleg_step(const Eigen::Matrix2d& A, const Eigen::Vector2d& g, double r);

// Trust region in parameter units: ||s|| <= r; a zero score gives ok false.
DenseUniDoglegStep compute_dense_uni_plain_dogleg_step(const Eigen::Matrix2d& A, const Eigen::Vector2d& g, double r);

}  // namespace quennix
