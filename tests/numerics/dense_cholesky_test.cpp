// LAPACK Cholesky factor, solves and inverse, and the factor presented as an
// Eigen LLT, against Eigen's own dense routines.
#include "numerics/dense_cholesky.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numerics/dense_fixtures.h"
#include "numerics/logdet.h"
#include "numerics/reml_projection.h"

namespace quennix {

namespace {

// The steps share one F and their order matters: both solves and the log determinant need the
// Cholesky factor, which cholesky_inverse_in_place then overwrites with the inverse.
TEST(DenseCholesky, FactorSolveInverseAndLogDeterminant) {
    for (Eigen::Index n : {1, 7, 130, 300}) {
        const Eigen::MatrixXd A = fixtures::spd_matrix(n, 100 + n);
        Eigen::MatrixXd F = A;
        F.triangularView<Eigen::StrictlyUpper>().setConstant(123.0);  // never read
        ASSERT_TRUE(cholesky_lower_in_place(F)) << n;
        const Eigen::MatrixXd L = F.triangularView<Eigen::Lower>();
        EXPECT_LE((L * L.transpose() - A).cwiseAbs().maxCoeff(), 1e-12) << n;
        // With n = 1 this corner is the diagonal entry itself, so F(0, 0) is compared with itself;
        // from n = 7 on it lies above the diagonal and must still hold 123.
        EXPECT_EQ(F(0, n - 1), n > 1 ? 123.0 : F(0, 0));  // upper triangle untouched

        const Eigen::MatrixXd B = fixtures::uniform_matrix(n, 3, 7);
        Eigen::MatrixXd X = B;
        cholesky_solve_in_place(F, X);
        EXPECT_LE((A * X - B).cwiseAbs().maxCoeff(), 1e-10) << n;
        Eigen::VectorXd x = B.col(1);
        cholesky_solve_in_place(F, x);
        EXPECT_LE((x - X.col(1)).cwiseAbs().maxCoeff(), 1e-12) << n;

        // The 0.5 shift in spd_matrix keeps every eigenvalue of A at or above about 0.5, so even
        // at n = 300 the determinant is no smaller than about 5e-91 and its log stays finite.
        EXPECT_NEAR(cholesky_logdet(F), std::log(A.determinant()), 1e-9 * std::max<double>(1.0, n));
        ASSERT_TRUE(cholesky_inverse_in_place(F));
        EXPECT_LE((F - A.inverse()).cwiseAbs().maxCoeff(), 1e-10) << n;
        // Exact equality holds only if the inverse fills both triangles, replacing the 123s above
        // the diagonal.
        EXPECT_EQ(F, F.transpose());
    }
}

// Numerical failure is reported by returning false, a non-square shape by throwing, and a 0 x 0
// matrix counts as factored.
TEST(DenseCholesky, MatricesThatAreNotPositiveDefiniteFail) {
    Eigen::MatrixXd indefinite = fixtures::spd_matrix(50, 3);
    indefinite(20, 20) = -5.0;
    EXPECT_FALSE(cholesky_lower_in_place(indefinite));
    Eigen::MatrixXd with_nan = fixtures::spd_matrix(50, 4);
    with_nan(30, 10) = with_nan(10, 30) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(cholesky_lower_in_place(with_nan));
    Eigen::MatrixXd empty(0, 0);
    EXPECT_TRUE(cholesky_lower_in_place(empty));
    Eigen::MatrixXd wide(2, 3);
    EXPECT_THROW(cholesky_lower_in_place(wide), std::invalid_argument);
}

TEST(LapackLLT, ServesPOpCholLikeEigensOwnFactor) {
    const Eigen::Index n = 200;
    const Eigen::MatrixXd V = fixtures::spd_matrix(n, 5);
    const Eigen::MatrixXd X = fixtures::uniform_matrix(n, 3, 6);
    const Eigen::MatrixXd Y = fixtures::uniform_matrix(n, 4, 8);
    const Eigen::LLT<Eigen::MatrixXd> eigen_llt(V);

    Eigen::MatrixXd storage = V;
    LapackLLT llt;
    ASSERT_TRUE(llt.factorize(storage));
    EXPECT_EQ(storage.size(), 0);  // the matrix moved in
    EXPECT_EQ(llt.info(), Eigen::Success);
    EXPECT_NEAR(logdet_from_llt(llt), logdet_from_llt(eigen_llt), 1e-10);
    EXPECT_LE((llt.solve(Y) - eigen_llt.solve(Y)).cwiseAbs().maxCoeff(), 1e-10);
    const POpChol from_lapack(llt, X), from_eigen(eigen_llt, X);
    EXPECT_LE((from_lapack.apply_mat(Y) - from_eigen.apply_mat(Y)).cwiseAbs().maxCoeff(), 1e-10);

    // The storage comes back for the next V, and a failed factor says so.
    llt.release(storage);
    EXPECT_EQ(storage.rows(), n);
    storage = -V;
    // V is positive definite, so -V cannot be; info() must now describe this call and not the
    // earlier success.
    EXPECT_FALSE(llt.factorize(storage));
    EXPECT_EQ(llt.info(), Eigen::NumericalIssue);
}

// The same routines on a block of a larger matrix, which they leave alone outside
// the block; a failed factor leaves the upper triangle as it was.
TEST(DenseCholesky, BlocksOfLargerMatricesAndForwardSolve) {
    const Eigen::Index n = 90;
    const Eigen::MatrixXd A = fixtures::spd_matrix(n, 41);
    const Eigen::MatrixXd B = fixtures::uniform_matrix(n, 4, 9);
    const Eigen::LLT<Eigen::MatrixXd> llt(A);
    // The block starts at row and column 3 of a 93 x 93 matrix, so its columns lie 93 entries
    // apart, not 90. A routine that took the row count as the stride would write to wrong entries;
    // the border of 7s shows writes above or left of the block.
    Eigen::MatrixXd big = Eigen::MatrixXd::Constant(n + 3, n + 3, 7.0);
    big.bottomRightCorner(n, n) = A;
    auto block = big.bottomRightCorner(n, n);
    ASSERT_TRUE(cholesky_lower_in_place(block));
    // The forward solve stops at inv(L) B, while the full solve goes on to inv(A) B; both must run
    // before the block becomes the inverse.
    Eigen::MatrixXd forward = B, solved = B;
    cholesky_forward_in_place(block, forward);
    cholesky_solve_in_place(block, solved);
    EXPECT_LE((forward - llt.matrixL().solve(B)).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_LE((solved - llt.solve(B)).cwiseAbs().maxCoeff(), 1e-10);
    ASSERT_TRUE(cholesky_inverse_in_place(block));
    EXPECT_LE((block - A.inverse()).cwiseAbs().maxCoeff(), 1e-10);
    EXPECT_TRUE((big.topRows(3).array() == 7.0).all());
    EXPECT_TRUE((big.leftCols(3).array() == 7.0).all());

    Eigen::MatrixXd indefinite = A;
    // The leading 40 x 40 part is still positive definite, so the factorization breaks down only
    // at the 41st pivot, not at the start.
    indefinite(40, 40) = -3.0;
    Eigen::MatrixXd work = indefinite;
    EXPECT_FALSE(cholesky_lower_in_place(work));
    EXPECT_TRUE(work.triangularView<Eigen::StrictlyUpper>().toDenseMatrix() ==
                indefinite.triangularView<Eigen::StrictlyUpper>().toDenseMatrix());
}

}  // namespace

}  // namespace quennix
