#pragma once
// What the two-trait fits share: the traits in units of their spread, and the
// run of the shared REML driver over theta with the two-trait stop rules and
// iteration table. Internal to reml_bivariate.
#include <Eigen/Dense>

#include <string>

#include "core/run_log.h"
#include "numerics/reml_driver.h"
#include "reml_bivariate/bivar_reml.h"

namespace quennix::detail {

// Each trait divided by the spread of its least-squares residual (the
// residual itself: REML sees y only through Py, and PX = 0).
struct BivarUnits {
    Eigen::VectorXd y1, y2;  // standardised traits
    double s1 = 1.0, s2 = 1.0;
    Eigen::VectorXd theta_shift = Eigen::VectorXd::Zero(6);  // scaled theta + shift = theta in the traits' units
    double logL_shift = 0.0;                                  // scaled logL + shift = logL in the traits' units
};
BivarUnits bivar_units(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2, const Eigen::MatrixXd& X1,
                       const Eigen::MatrixXd& X2);

struct BivarFitControl {
    int max_iter = 200;
    double tol = 1e-6;
    Logger* log = nullptr;     // null: nothing is written
    std::string label;         // the result's method label
    std::string delta_title;   // title of the log-likelihood change column
    // A rejected step from the first tested iteration on ends the fit unconverged
    // (else: converged when the score vanishes).
    bool stop_on_rejected = false;
    std::string rejected_warning;  // "Warning: ..." without " at iter k"
};

// Runs the driver from theta0 (scaled units) with `phase`, evaluates once more
// with derivatives at the returned point and builds the result in the traits'
// units. Throws when no evaluation succeeds.
BivarREMLResult run_bivar_fit(const RemlEvaluator& evaluate, const Eigen::VectorXd& theta0, const RemlStepPhase& phase,
                              const BivarUnits& units, const BivarFitControl& control);

}  // namespace quennix::detail
