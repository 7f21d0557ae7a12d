#pragma once
// The trust-region controller around the scaled dogleg that the Direct and
// Cholesky methods share: up to 12 dogleg trials from the current point, each
// kept 5 % short of the variance floor, accepted when the likelihood gains more
// than 1e-4 of what the quadratic model predicts.
//
// The radius lives in the metric of compute_dense_uni_dogleg_step (parameters
// scaled by the diagonal of the AI matrix), and so does every length that
// changes it: it starts at the scaled length of the Newton step (at least 0.25)
// so a good model takes the whole Newton step at once, doubles past the scaled
// length of an accepted step that reached its edge or beat the model, and is
// never capped below the scaled Newton length. Radius and steps measured in two
// different units would leave the region stuck at a fraction of the Newton step
// whenever the AI entries are large (many records, or small variances).
#include <Eigen/Dense>

#include <functional>

namespace quennix {

struct DenseUniTrustRegionStep {
    bool accepted = false;
    Eigen::Vector2d point = Eigen::Vector2d::Zero();  // the accepted (sigma_a2, sigma_e2)
    double loglik = 0.0;                              // its log-likelihood
    double length = 0.0;                              // Euclidean length of the step taken, in parameter units
};

// `radius` is the caller's, kept from one iteration to the next (not positive:
// not yet set). `trial(sigma_a2, sigma_e2, loglik)` evaluates a point and
// returns false when it cannot. `floor` is the variance floor the steps stop
// short of. Returns accepted false after 12 rejected trials.
DenseUniTrustRegionStep dense_uni_trust_region_step(
    double& radius, const Eigen::Matrix2d& ai, const Eigen::Vector2d& score, const Eigen::Vector2d& from,
    double floor, double loglik, const std::function<bool(double, double, double&)>& trial);

}  // namespace quennix
