#pragma once
// The trait in units where a fit's numbers are near 1. REML depends on y only
// through Py, and PX = 0, so replacing y by its least-squares residual after
// the fixed effects and dividing by the residual's spread changes nothing but
// the units: every engine fits the standardised trait and converts back, so
// milk in kilograms (variances near 1e6) and in tonnes give the same h2 and
// the same path through the absolute tolerances of the numerics.
#include <Eigen/Dense>
#include <Eigen/SparseCore>

namespace quennix {

struct TraitScale {
    Eigen::VectorXd b_ols;  // the least-squares coefficients taken out of y (p long)
    double s = 1.0;         // the spread divided out: y_std = (y - X b_ols) / s
    Eigen::Index n = 0;     // records
    Eigen::Index p = 0;     // fixed-effect columns (full column rank)
    Eigen::VectorXd y;      // the standardised trait

    // A variance, its SE or a covariance of the standardised fit in the
    // trait's units (times s^2).
    double variance(double v) const { return v * s * s; }
    // A trait-scale quantity (EBV, fixed-effect SE) in the trait's units.
    double value(double v) const { return v * s; }
    // The standardised fit's REML log-likelihood in the trait's units:
    // log L(y) = log L(y_std) - (n - p) log s.
    double logL(double l) const;
    // Fixed-effect estimates of the standardised fit in the trait's units.
    Eigen::VectorXd beta(const Eigen::VectorXd& b_std) const { return s * b_std + b_ols; }
};

// The standardised trait of y (n) on the full-rank design X (n x p, p may be 0).
// y is first divided by a power of two near its largest value (exact), so a
// trait near 1e308 is handled without overflow; s is the root mean square of
// the residual over n - p degrees of freedom. A residual of zero or of no
// finite size leaves s at that power of two: the record checks refuse such
// traits before a fit, and this routine must not divide by zero for callers
// that do not.
TraitScale standardise_trait(const Eigen::MatrixXd& X, const Eigen::VectorXd& y);
TraitScale standardise_trait(const Eigen::SparseMatrix<double>& X, const Eigen::VectorXd& y);

// The power of two nearest a relationship matrix's mean diagonal (1 for a mean
// that is not finite and positive). A matrix divided by it (exactly) has a mean
// diagonal in [0.7, 1.5); the variance fitted on it, divided by the same power,
// is the variance of the matrix as given.
double kernel_scale_power_of_two(double mean_diagonal);

}  // namespace quennix
