#pragma once
// The trust-region step of the test-day fits: Powell's dogleg on the quadratic
// model g'p - p'AI p/2 with the radius bounding the plain Euclidean length of
// the step in theta. theta is unconstrained and its entries (factor entries and
// logarithms) share one scale, so no diagonal scaling is applied.
#include <Eigen/Dense>

namespace quennix {

struct RRDoglegStep {
    bool ok = false;
    Eigen::VectorXd step;          // added to theta
    double newton_fraction = 0.0;  // 1 Newton step, 0 Cauchy step cut to the radius, tau on the leg
    double step_norm = 0.0;
};

// Not ok (empty step) when AI is not n x n for a score of length n or the
// radius is not positive; a zero score gives a zero Newton step; an LDLT that
// fails hands over to the minimum-norm solution. Pure: nothing is logged.
RRDoglegStep compute_rr_dogleg_step(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, double radius);

}  // namespace quennix
