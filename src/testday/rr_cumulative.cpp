/*
 * Adds daily quantities over a span of days to get population values for the whole period. The
 * summed basis c turns a coefficient covariance K into the variance of the summed curve as c'Kc,
 * and the daily residual variances are added alongside. The summary combines both into a total and
 * its ratios.
 */
#include "testday/rr_cumulative.h"

#include <algorithm>
#include <limits>

#include "testday/legendre_basis.h"
#include "testday/residual_classes.h"

namespace quennix {

Eigen::VectorXd build_rr_cumulative_basis(const DenseTestDayRRData& data, int first_day, int last_day) {
    // A day range with last before first leaves this zero vector unchanged.
    Eigen::VectorXd c = Eigen::VectorXd::Zero(std::max(data.n_coef, 0));
    for (int d = first_day; d <= last_day; ++d) {
        Eigen::VectorXd x(1);
        x[0] = scale_test_day_dim(static_cast<double>(d), data.dim_min, data.dim_max);
        c += build_legendre_basis(x, data.n_coef).row(0).transpose();
    }
    return c;
}

double rr_cumulative_residual_variance(const DenseTestDayRRData& data, const Eigen::VectorXd& resid_var,
                                       int first_day, int last_day) {
    if (resid_var.size() == 0) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    // With breaks 60 and 200 and three variances, days 1..305 give 60 v0 + 140 v1 + 105 v2.
    for (int d = first_day; d <= last_day; ++d) sum += rr_class_residual_at_dim(data, resid_var, d);
    return sum;
}

double rr_class_residual_at_dim(const DenseTestDayRRData& data, const Eigen::VectorXd& resid_var, double dim) {
    if (resid_var.size() == 0) return std::numeric_limits<double>::quiet_NaN();
    if (resid_var.size() == 1) return resid_var[0];
    int c = assign_rr_residual_class(dim, data.resid_breaks);
    if (c < 0 || c >= resid_var.size()) c = 0;
    return resid_var[c];
}

RR305Summary rr_305_summary(const DenseTestDayRRData& data, const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                            const Eigen::VectorXd& resid_var) {
    RR305Summary s;
    const Eigen::VectorXd c = build_rr_cumulative_basis(data);
    // A covariance of another size gives NaN here instead of a failed product, and the NaN carries
    // through the sum into the total.
    s.var_g = c.size() == Ka.rows() ? c.dot(Ka * c) : std::numeric_limits<double>::quiet_NaN();
    s.var_pe = c.size() == Kpe.rows() ? c.dot(Kpe * c) : std::numeric_limits<double>::quiet_NaN();
    s.residual = rr_cumulative_residual_variance(data, resid_var);
    s.total = s.var_g + s.var_pe + s.residual;
    // The floor keeps the ratios finite for a zero or negative total. A NaN total stays NaN,
    // because std::max returns its first argument when the comparison is false.
    const double denom = std::max(s.total, 1e-30);
    s.h2 = s.var_g / denom;
    s.pe2 = s.var_pe / denom;
    s.repeatability = (s.var_g + s.var_pe) / denom;
    s.extrapolated_below = data.dim_min > RR_FIRST_DAY;
    s.extrapolated_above = data.dim_max < RR_LAST_DAY;
    return s;
}

}  // namespace quennix
