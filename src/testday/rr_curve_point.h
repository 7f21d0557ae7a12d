#pragma once
// Population variances of the random-regression model at one days-in-milk
// value: the genetic and permanent-environment curve variances, the residual
// variance of the DIM class, their total and the three ratios.
#include <Eigen/Dense>

#include "testday/test_day_data.h"

namespace quennix {

struct RRCurvePoint {
    double dim = 0.0;
    Eigen::VectorXd phi;  // Legendre row of the scaled DIM (not clamped to [-1, 1])
    double var_g = 0.0, var_pe = 0.0, residual = 0.0, total = 0.0;
    double h2 = 0.0, pe2 = 0.0, repeatability = 0.0;  // over max(total, 1e-30)
};

// The residual variance of the class of `dim` (a DIM on a break falls in the
// lower class): the one variance when there is one, the first class's when
// the class lies beyond the vector, NaN for an empty vector.
double rr_residual_variance_at(const DenseTestDayRRData& data, const Eigen::VectorXd& resid_var, double dim);

RRCurvePoint rr_curve_point(const DenseTestDayRRData& data, const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                            const Eigen::VectorXd& resid_var, double dim);

}  // namespace quennix
