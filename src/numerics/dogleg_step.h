#pragma once
// One dogleg step of an average-information REML iteration: Powell's dogleg on
// the quadratic model m(s) = score's - s'AI s/2 of the log-likelihood, cut at
// ||z|| <= radius, where z are the step's coordinates in the chosen metric. It
// only proposes the step: the trust-region controller evaluates and decides.
#include <Eigen/Dense>

#include <limits>

namespace quennix {

// The coordinates the trust region is measured in.
enum class DoglegScaling {
    AiDiagonal,     // z_i = d_i s_i, d_i = max(|AI_ii|, 1e-8): a radius in units of the curvature
    ComponentSize,  // z_i = s_i / d_i, d_i the component's size: a radius in relative change
    Plain,          // z = s, parameter units
};

struct DoglegMetric {
    DoglegScaling scaling = DoglegScaling::AiDiagonal;
    Eigen::VectorXd size;  // ComponentSize only: d_i > 0, as long as the score
    // The Newton point is the pivoted LDLT solution when the factorisation
    // succeeds with every pivot above this, else the minimum-norm least squares.
    double min_pivot = -std::numeric_limits<double>::infinity();
    // The scaled curvature B is built as AI_ij / (d_i d_j) (AiDiagonal) or
    // d_i d_j AI_ij (ComponentSize) instead of one side at a time. The same
    // model rounded another way: each caller keeps the rounding it always had,
    // so its iterates stay the same to the last bit.
    bool scale_by_product = false;
};

struct DoglegStep {
    bool ok = false;
    Eigen::VectorXd step;      // parameter units, ordered as the score
    Eigen::VectorXd scaled;    // z, the step in the metric's coordinates
    double newton_frac = 0.0;  // 1 full Newton step, 0 Cauchy direction only, tau on the dogleg leg
    double cauchy_frac = 0.0;  // 0 full Newton, radius/|z_C| truncated Cauchy, 1 - tau on the leg
    double scaled_norm = 0.0;  // |z|
};

// The quadratic model in the metric's coordinates: m(z) = g'z - z'Bz/2.
class DoglegModel {
public:
    DoglegModel(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, const DoglegMetric& metric);

    // Not ok for inconsistent sizes or a radius that is not positive; a zero,
    // singular or indefinite model never fails (a zero score gives a zero step).
    DoglegStep step(double radius) const;

    // The predicted gain of a step given both ways (parameter units and z):
    // in z under ComponentSize scaling, in parameter units otherwise.
    double gain(const Eigen::VectorXd& step, const Eigen::VectorXd& scaled) const;

    // z of a step in parameter units, and the step of a z.
    Eigen::VectorXd to_scaled(const Eigen::VectorXd& step) const;
    Eigen::VectorXd to_parameters(const Eigen::VectorXd& scaled) const;

private:
    const Eigen::MatrixXd& AI_;
    const Eigen::VectorXd& score_;
    DoglegMetric metric_;
    bool consistent_ = false;
    Eigen::VectorXd d_;  // the metric's scale (ones for Plain)
    Eigen::VectorXd g_;
    Eigen::MatrixXd B_;
};

// One step of the model of (AI, score) under `metric`.
DoglegStep compute_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, double radius,
                               const DoglegMetric& metric = {});

}  // namespace quennix
