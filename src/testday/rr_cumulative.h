#pragma once
// 305-day values of the random-regression curves: the Legendre rows summed
// over days 1..305 (scaled by the observed DIM range, extrapolated outside it)
// and the residual variance of each day's DIM class summed the same way.
#include <Eigen/Dense>

#include "testday/test_day_data.h"

namespace quennix {

constexpr int RR_FIRST_DAY = 1;
constexpr int RR_LAST_DAY = 305;

// c_j = sum over d = first..last of P_j(x(d)), b entries.
Eigen::VectorXd build_rr_cumulative_basis(const DenseTestDayRRData& data, int first_day = RR_FIRST_DAY,
                                          int last_day = RR_LAST_DAY);

// Sum over the days of the variance of the day's class (a class beyond the
// vector takes the first); NaN for an empty vector.
double rr_cumulative_residual_variance(const DenseTestDayRRData& data, const Eigen::VectorXd& resid_var,
                                       int first_day = RR_FIRST_DAY, int last_day = RR_LAST_DAY);

// The residual variance of the class of DIM `dim`: the only one with one
// class, else the class of the first break at or above it (the first class
// when that index is outside the vector); NaN for an empty vector.
double rr_class_residual_at_dim(const DenseTestDayRRData& data, const Eigen::VectorXd& resid_var, double dim);

// The population 305-day variances and ratios of Ka, Kpe and the class residuals.
struct RR305Summary {
    double var_g = 0.0, var_pe = 0.0, residual = 0.0, total = 0.0;
    double h2 = 0.0, pe2 = 0.0, repeatability = 0.0;
    bool extrapolated_below = false;  // observed DIM starts after day 1
    bool extrapolated_above = false;  // observed DIM ends before day 305
};
RR305Summary rr_305_summary(const DenseTestDayRRData& data, const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                            const Eigen::VectorXd& resid_var);

}  // namespace quennix
