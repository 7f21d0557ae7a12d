#include "numerics/symmetric_eigen.h"

#include <gtest/gtest.h>

#include "dense_fixtures.h"

namespace quennix {

namespace {

// A V = V diag(w) with orthonormal V and increasing w, against Eigen's own
// solver, in both precisions; an indefinite matrix and the empty one included.
TEST(SymmetricEigenDC, DecomposesInBothPrecisions) {
    for (double shift : {0.5, -0.7}) {
        SCOPED_TRACE(shift);
        const int n = 37;
        const Eigen::MatrixXd A = fixtures::spd_matrix(n, 91, shift);
        Eigen::MatrixXd V = A;
        Eigen::VectorXd w;
        ASSERT_TRUE(symmetric_eigen_dc(V, w));
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(A);
        EXPECT_LT((w - es.eigenvalues()).cwiseAbs().maxCoeff(), 1e-12);
        EXPECT_LT((A * V - V * w.asDiagonal()).norm(), 1e-11);
        EXPECT_LT((V.transpose() * V - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-12);

        Eigen::MatrixXf Vf = A.cast<float>();
        Eigen::VectorXf wf;
        ASSERT_TRUE(symmetric_eigen_dc(Vf, wf));
        EXPECT_LT((wf.cast<double>() - es.eigenvalues()).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_LT((A.cast<float>() * Vf - Vf * wf.asDiagonal()).norm(), 1e-4f);
    }
    Eigen::MatrixXd empty(0, 0);
    Eigen::VectorXd w;
    EXPECT_TRUE(symmetric_eigen_dc(empty, w));
    EXPECT_EQ(w.size(), 0);
    Eigen::MatrixXd rect(3, 2);
    EXPECT_THROW(symmetric_eigen_dc(rect, w), std::invalid_argument);
}

}  // namespace

}  // namespace quennix
