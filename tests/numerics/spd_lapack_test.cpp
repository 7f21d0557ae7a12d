// Cholesky, inverse and solves through LAPACK, against Eigen's dense routines,
// on whole matrices and on blocks of larger ones.
#include <gtest/gtest.h>

#include <limits>

#include "numerics/dense_fixtures.h"
#include "numerics/spd_lapack.h"

namespace quennix {

namespace {

TEST(SpdLapack, InverseAndSolvesMatchEigenOnMatricesAndBlocks) {
    for (Eigen::Index n : {1, 7, 130}) {
        SCOPED_TRACE(n);
        const Eigen::MatrixXd A = fixtures::spd_matrix(n, 3 + static_cast<std::uint64_t>(n));
        const Eigen::MatrixXd B = fixtures::uniform_matrix(n, 5, 9);
        const Eigen::LLT<Eigen::MatrixXd> llt(A);
        const Eigen::MatrixXd inverse = llt.solve(Eigen::MatrixXd::Identity(n, n));

        Eigen::MatrixXd inv = A;
        ASSERT_TRUE(spd_inverse_in_place(inv));
        EXPECT_LT((inv - inverse).cwiseAbs().maxCoeff(), 1e-10 * inverse.cwiseAbs().maxCoeff());

        // The same inverse formed in the corner of a larger matrix, leaving the rest alone.
        Eigen::MatrixXd big = Eigen::MatrixXd::Constant(n + 3, n + 3, 7.0);
        big.bottomRightCorner(n, n) = A;
        ASSERT_TRUE(spd_inverse_in_place(big.bottomRightCorner(n, n)));
        EXPECT_LT((big.bottomRightCorner(n, n) - inverse).cwiseAbs().maxCoeff(), 1e-10 * inverse.cwiseAbs().maxCoeff());
        EXPECT_TRUE((big.topRows(3).array() == 7.0).all());

        Eigen::MatrixXd L = A;
        ASSERT_TRUE(spd_cholesky_in_place(L));
        Eigen::MatrixXd solved = B, forward = B;
        cholesky_solve_in_place(L, solved);
        cholesky_forward_in_place(L, forward);
        EXPECT_LT((solved - llt.solve(B)).cwiseAbs().maxCoeff(), 1e-10);
        EXPECT_LT((forward - llt.matrixL().solve(B)).cwiseAbs().maxCoeff(), 1e-10);
    }
}

// A matrix that is not positive definite (or holds NaN) is refused, and its upper
// triangle is left as it was so the caller can restore it.
TEST(SpdLapack, RefusesMatricesThatAreNotPositiveDefinite) {
    Eigen::MatrixXd indefinite = fixtures::spd_matrix(20, 5);
    indefinite(4, 4) = -3.0;
    Eigen::MatrixXd nan = fixtures::spd_matrix(20, 5);
    nan(6, 6) = std::numeric_limits<double>::quiet_NaN();
    for (const Eigen::MatrixXd& bad : {indefinite, nan}) {
        Eigen::MatrixXd work = bad;
        EXPECT_FALSE(spd_inverse_in_place(work));
        for (Eigen::Index j = 1; j < 20; ++j)
            for (Eigen::Index i = 0; i < j; ++i) EXPECT_EQ(work(i, j), bad(i, j));
    }
    Eigen::MatrixXd empty(0, 0);
    EXPECT_TRUE(spd_inverse_in_place(empty));
}

}  // namespace

}  // namespace quennix
