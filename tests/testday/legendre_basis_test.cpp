/*
 * Checks the Legendre basis builder, the scaling of a test day to [-1, 1] and the grid for curves.
 * The basis is held against the fixture's closed forms point by point, then against orthogonality
 * under a quadrature rule derived here from an eigenproblem, so the second check does not lean on
 * the closed forms. The tests share no state.
 */
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>

#include "rr_fixture.h"
#include "testday/legendre_basis.h"

namespace quennix {

namespace {

TEST(LegendreBasis, ClosedFormsAndOrthogonality) {
    // P0 .. P3 against their closed forms, inside and outside [-1, 1].
    const int points = 61;
    Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(points, -1.5, 1.5);
    const Eigen::MatrixXd Phi = build_legendre_basis(x, 4);
    ASSERT_EQ(Phi.rows(), points);
    ASSERT_EQ(Phi.cols(), 4);
    for (int i = 0; i < points; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(Phi(i, k), rrfix::legendre_closed(k, x[i]), 1e-14) << x[i] << " P" << k;

    // The ends: P_k(1) = 1 and P_k(-1) = (-1)^k; b = 1 is a column of ones; b = 0 no column.
    Eigen::VectorXd ends(2);
    ends << 1.0, -1.0;
    const Eigen::MatrixXd E = build_legendre_basis(ends, 4);
    EXPECT_EQ(E.row(0), Eigen::RowVector4d(1, 1, 1, 1));
    EXPECT_EQ(E.row(1), Eigen::RowVector4d(1, -1, 1, -1));
    EXPECT_TRUE((build_legendre_basis(x, 1).array() == 1.0).all());
    EXPECT_EQ(build_legendre_basis(x, 0).cols(), 0);

    // Gauss-Legendre quadrature (Golub-Welsch, six nodes, exact to degree 11):
    // the integral of P_k P_l over [-1, 1] is 2/(2k+1) when k = l, else 0.
    const int m = 6;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(m, m);
    // The recurrence coefficients of the normalised polynomials fill a symmetric tridiagonal
    // matrix whose eigenvalues are the nodes; k = 1 gives 1/sqrt(3) = 0.577.
    for (int k = 1; k < m; ++k) J(k, k - 1) = J(k - 1, k) = k / std::sqrt(4.0 * k * k - 1.0);
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(J);
    const Eigen::VectorXd nodes = eig.eigenvalues();
    // A weight is the squared first component of a unit eigenvector times 2, the length of [-1,
    // 1].
    const Eigen::VectorXd weights = 2.0 * eig.eigenvectors().row(0).transpose().array().square();
    const Eigen::MatrixXd Q = build_legendre_basis(nodes, 4);
    // The highest product, P3 times P3, has degree 6, so six nodes integrate it exactly up to
    // rounding.
    const Eigen::MatrixXd gram = Q.transpose() * weights.asDiagonal() * Q;
    for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) EXPECT_NEAR(gram(k, l), k == l ? 2.0 / (2 * k + 1) : 0.0, 1e-14) << k << l;
}

TEST(LegendreBasis, DimScalingAndCurveGrid) {
    EXPECT_DOUBLE_EQ(scale_test_day_dim(5, 5, 305), -1.0);
    EXPECT_DOUBLE_EQ(scale_test_day_dim(305, 5, 305), 1.0);
    EXPECT_DOUBLE_EQ(scale_test_day_dim(155, 5, 305), 0.0);
    EXPECT_DOUBLE_EQ(scale_test_day_dim(1, 5, 305), -1.0 - 8.0 / 300.0);  // outside the record range

    struct Case {
        double lo, hi;
        std::vector<double> grid;
    };
    // A proper range gives eleven points in ten equal steps, 30 days each for 5..305. With hi at
    // or below lo the grid is lo alone, so 20..10 yields 20 and nothing descending.
    const std::vector<Case> cases = {
        {5, 305, {5, 35, 65, 95, 125, 155, 185, 215, 245, 275, 305}},
        {10, 10, {10}},
        {20, 10, {20}},
        {0, 1, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> grid = build_test_day_curve_grid(c.lo, c.hi);
        ASSERT_EQ(grid.size(), c.grid.size()) << c.lo << " " << c.hi;
        for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_NEAR(grid[i], c.grid[i], 1e-12) << c.lo << " " << i;
    }
}

}  // namespace

}  // namespace quennix
