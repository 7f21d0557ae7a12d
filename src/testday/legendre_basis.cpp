/*
 * Maps days in milk to the Legendre scale, evaluates the polynomials there and lays out the curve
 * grid.
 */
#include "testday/legendre_basis.h"

#include <algorithm>

namespace quennix {

// Needs hi different from lo. With range 5 to 305, day 80 gives 2 * 75 / 300 - 1 = -0.5.
double scale_test_day_dim(double d, double lo, double hi) { return 2.0 * (d - lo) / (hi - lo) - 1.0; }

Eigen::MatrixXd build_legendre_basis(const Eigen::Ref<const Eigen::VectorXd>& x, int b) {
    const Eigen::Index n = x.size();
    Eigen::MatrixXd Phi(n, std::max(b, 0));
    if (b >= 1) Phi.col(0).setOnes();
    if (b >= 2) Phi.col(1) = x;
    // Each column needs the two before it, hence ascending k.
    for (int k = 2; k < b; ++k)
        Phi.col(k) = ((2.0 * k - 1.0) * x.array() * Phi.col(k - 1).array() - (k - 1.0) * Phi.col(k - 2).array()) / k;
    return Phi;
}

std::vector<double> build_test_day_curve_grid(double lo, double hi) {
    if (!(lo < hi)) return {lo};
    const double step = (hi - lo) * 0.1;
    std::vector<double> grid(11);
    for (int i = 0; i <= 10; ++i) grid[static_cast<std::size_t>(i)] = lo + i * step;
    return grid;
}

}  // namespace quennix
