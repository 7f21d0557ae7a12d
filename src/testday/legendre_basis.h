#pragma once
// Legendre polynomials of days in milk, the curves of the random-regression
// test-day model, and the grid of DIM points at which curves are tabulated.
#include <Eigen/Dense>

#include <vector>

namespace quennix {

// x = 2 (d - lo) / (hi - lo) - 1: the record range maps onto [-1, 1]; other DIM
// values (grid points, days 1 to 305) may fall outside.
double scale_test_day_dim(double d, double lo, double hi);

// Phi(i, k) = P_k(x_i), k = 0 .. b - 1: the unnormalised Legendre polynomials
// (P_k(1) = 1) by Bonnet's recurrence. b = 0 gives n x 0.
Eigen::MatrixXd build_legendre_basis(const Eigen::Ref<const Eigen::VectorXd>& x, int b);

// lo, lo + (hi - lo)/10, ..., hi (eleven points); the single point lo when
// lo >= hi.
std::vector<double> build_test_day_curve_grid(double lo, double hi);

}  // namespace quennix
