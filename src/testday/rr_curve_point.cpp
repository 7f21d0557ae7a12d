/*
 * Evaluates the variance components at a single day in milk. The day is scaled and turned into one
 * Legendre row phi, phi'K phi gives each curve variance, and the residual comes from the day's
 * class; the sum of the three is the base of the ratios.
 */
#include "testday/rr_curve_point.h"

#include <algorithm>
#include <limits>

#include "testday/legendre_basis.h"
#include "testday/residual_classes.h"

namespace quennix {

double rr_residual_variance_at(const DenseTestDayRRData& data, const Eigen::VectorXd& resid_var, double dim) {
    if (resid_var.size() == 0) return std::numeric_limits<double>::quiet_NaN();
    if (resid_var.size() == 1) return resid_var[0];
    int c = assign_rr_residual_class(dim, data.resid_breaks);
    // With two variances and breaks 60 and 200, DIM 250 gives class 2, which is outside the vector
    // and so reads entry 0.
    if (c < 0 || c >= resid_var.size()) c = 0;
    return resid_var[c];
}

RRCurvePoint rr_curve_point(const DenseTestDayRRData& data, const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                            const Eigen::VectorXd& resid_var, double dim) {
    RRCurvePoint pt;
    pt.dim = dim;
    Eigen::VectorXd x(1);
    x[0] = scale_test_day_dim(dim, data.dim_min, data.dim_max);
    pt.phi = build_legendre_basis(x, data.n_coef).row(0).transpose();
    pt.var_g = pt.phi.dot(Ka * pt.phi);
    pt.var_pe = pt.phi.dot(Kpe * pt.phi);
    pt.residual = rr_residual_variance_at(data, resid_var, dim);
    pt.total = pt.var_g + pt.var_pe + pt.residual;
    // A total of zero or below is replaced as divisor, while pt.total keeps the computed value.
    const double denom = std::max(pt.total, 1e-30);
    pt.h2 = pt.var_g / denom;
    pt.pe2 = pt.var_pe / denom;
    pt.repeatability = (pt.var_g + pt.var_pe) / denom;
    return pt;
}

}  // namespace quennix
