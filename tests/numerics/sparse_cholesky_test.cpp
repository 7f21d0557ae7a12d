#include "numerics/sparse_cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quennix {

namespace {

using Matrix = SparseCholesky::Matrix;

// A 2-D grid Laplacian shifted to be positive definite, with one dense row and
// column (like a covariate touching every record): big enough for supernodes.
Eigen::MatrixXd grid_with_dense_row(int side) {
    const int n = side * side + 1;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int k = i * side + j;
            A(k, k) = 4.5 + 0.01 * k;
            if (i + 1 < side) A(k, k + side) = A(k + side, k) = -1.0;
            if (j + 1 < side) A(k, k + 1) = A(k + 1, k) = -1.0;
            A(k, n - 1) = A(n - 1, k) = 0.05 * std::sin(k + 1.0);
        }
    A(n - 1, n - 1) = 30.0;
    return A;
}

TEST(SparseCholesky, MatchesDenseLogDeterminantAndSolves) {
    const Eigen::MatrixXd A = grid_with_dense_row(12);
    const Eigen::LLT<Eigen::MatrixXd> dense(A);
    ASSERT_EQ(dense.info(), Eigen::Success);
    const double dense_logdet = 2.0 * dense.matrixL().toDenseMatrix().diagonal().array().log().sum();
    Eigen::MatrixXd B(A.rows(), 3);
    for (Eigen::Index i = 0; i < B.rows(); ++i) B.row(i) << std::cos(i), 1.0, (i % 7) - 3.0;

    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(A.sparseView()));
    EXPECT_TRUE(chol.ok());
    EXPECT_NEAR(chol.logdet(), dense_logdet, 1e-10 * std::abs(dense_logdet));
    Eigen::VectorXd x;
    ASSERT_TRUE(chol.solve(Eigen::VectorXd(B.col(0)), x));
    EXPECT_LT((x - dense.solve(B.col(0))).norm(), 1e-12 * x.norm());
    Eigen::MatrixXd X;
    ASSERT_TRUE(chol.solve(B, X));
    EXPECT_LT((X - dense.solve(B)).norm(), 1e-12 * X.norm());
    EXPECT_FALSE(chol.solve(Eigen::VectorXd::Ones(5), x));  // wrong length
}

TEST(SparseCholesky, RejectsPivotsThatAreNotFinitePositiveAndRecovers) {
    const Eigen::MatrixXd good = grid_with_dense_row(8);
    const int n = static_cast<int>(good.rows());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Bad {
        const char* what;
        int i, j;
        double value;
    };
    // Same pattern as the good matrix every time, so the kept analysis is reused.
    const std::vector<Bad> cases = {{"negative diagonal", 20, 20, -1.0},
                                    {"indefinite coupling", 20, 21, 40.0},
                                    {"NaN diagonal", 5, 5, nan},
                                    {"NaN off the diagonal", 9, 10, nan},
                                    {"infinite diagonal", n - 1, n - 1, inf}};
    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(good.sparseView()));
    const double logdet = chol.logdet();
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix bad = good.sparseView();
        bad.coeffRef(c.i, c.j) = c.value;
        bad.coeffRef(c.j, c.i) = c.value;
        bad.makeCompressed();
        EXPECT_FALSE(chol.factorize(bad));
        EXPECT_FALSE(chol.ok());
        Eigen::VectorXd x;
        EXPECT_FALSE(chol.solve(Eigen::VectorXd::Ones(n), x));
        ASSERT_TRUE(chol.factorize(good.sparseView()));
        EXPECT_EQ(chol.logdet(), logdet);
    }
    EXPECT_FALSE(chol.factorize(Matrix(3, 4)));
}

}  // namespace

}  // namespace quennix
