// Symmetric factorisations through LAPACK: inverses and solves against Eigen's
// dense LU on small matrices, the indefinite path, and the pivot rule.
#include "numerics/symmetric_lapack.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace quennix {

namespace {

Eigen::MatrixXd random_matrix(Eigen::Index n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd X(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = u(rng);
    return X;
}

// Symmetric with the given eigenvalues, in a random orthonormal basis.
Eigen::MatrixXd with_eigenvalues(const Eigen::VectorXd& values, unsigned seed) {
    const Eigen::MatrixXd Q = random_matrix(values.size(), seed).householderQr().householderQ();
    return Q * values.asDiagonal() * Q.transpose();
}

TEST(SymmetricLapack, InverseAndSolveOfDefiniteAndIndefiniteMatrices) {
    struct Case {
        const char* name;
        Eigen::VectorXd eigenvalues;
        bool definite;
    };
    // Sizes beyond LAPACK's block size, so the blocked paths run too.
    Eigen::VectorXd definite = Eigen::VectorXd::LinSpaced(150, 0.5, 3.0);
    Eigen::VectorXd indefinite = definite;
    indefinite.head(40) *= -1.0;
    const Case cases[] = {{"positive definite", definite, true}, {"indefinite", indefinite, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXd M = with_eigenvalues(c.eigenvalues, 3);
        const Eigen::MatrixXd expect = M.fullPivLu().inverse();
        // Only the lower triangle counts: rubbish above it changes nothing.
        Eigen::MatrixXd lower_only = M;
        lower_only.triangularView<Eigen::StrictlyUpper>().setConstant(99.0);

        const SymmetricFactor<double> solver(lower_only);
        ASSERT_TRUE(solver.usable());
        EXPECT_EQ(solver.positive_definite(), c.definite);
        Eigen::MatrixXd B = random_matrix(150, 5).leftCols(7);
        const Eigen::MatrixXd X_expect = expect * B;
        solver.solve_in_place(B);
        EXPECT_LT((B - X_expect).cwiseAbs().maxCoeff(), 1e-10);

        SymmetricFactor<double> inverter(lower_only);
        const Eigen::MatrixXd inverse = inverter.take_inverse();
        EXPECT_LT((inverse - expect).cwiseAbs().maxCoeff(), 1e-10);
        EXPECT_EQ((inverse - inverse.transpose()).cwiseAbs().maxCoeff(), 0.0);

        SymmetricFactor<float> single(lower_only.cast<float>());
        ASSERT_TRUE(single.usable());
        EXPECT_LT((single.take_inverse().cast<double>() - expect).cwiseAbs().maxCoeff(), 1e-3);
    }
}

TEST(SymmetricLapack, PivotBlocksOfTwoAreInverted) {
    // No 1 x 1 pivot exists at the start: Bunch-Kaufman takes a 2 x 2 block.
    Eigen::MatrixXd M(3, 3);
    M << 0, 2, 0, 2, 0, 0, 0, 0, -4;
    SymmetricFactor<double> factor(M);
    ASSERT_TRUE(factor.usable());
    EXPECT_FALSE(factor.positive_definite());
    EXPECT_LT((factor.take_inverse() - M.inverse()).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(SymmetricLapack, SingularOrNonFiniteMatricesAreUnusable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd rank_one = Eigen::MatrixXd::Ones(4, 4);
    Eigen::MatrixXd near_zero_pivot = Eigen::MatrixXd::Identity(3, 3);
    near_zero_pivot(2, 2) = 1e-17;  // below 16 epsilons of the largest pivot
    Eigen::MatrixXd with_nan = Eigen::MatrixXd::Identity(3, 3);
    with_nan(1, 0) = nan;
    Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(2, 2);
    for (const Eigen::MatrixXd& M : {rank_one, near_zero_pivot, with_nan, zero}) {
        const SymmetricFactor<double> factor(M);
        EXPECT_FALSE(factor.usable()) << M;
    }
    // A small but honest pivot is kept.
    Eigen::MatrixXd small = Eigen::MatrixXd::Identity(3, 3);
    small(2, 2) = 1e-12;
    EXPECT_TRUE(SymmetricFactor<double>(small).usable());
    EXPECT_TRUE(SymmetricFactor<double>(Eigen::MatrixXd(0, 0)).usable());
}

}  // namespace

}  // namespace quennix
