/*
 * Checks the randomized eigendecomposition where the answer is known: a sketch that covers the
 * whole space, a matrix of exactly low rank, and a diagonal matrix. Each call writes the
 * eigenvectors to U and the eigenvalues, largest first, to evals; the tests also pin repeatability
 * for a fixed seed and outputs left untouched by a failed call.
 */
#include "numerics/randomized_eigen.h"

#include <gtest/gtest.h>

#include "dense_fixtures.h"

namespace quennix {

namespace {

TEST(RandomizedEig, FullSketchEqualsFullEigendecomposition) {
    const int n = 12;
    const Eigen::MatrixXd K = fixtures::spd_matrix(n, 81);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(K);
    Eigen::MatrixXd U;
    Eigen::VectorXd evals;
    // Asking for 15 pairs of a 12 x 12 matrix must give 12. A sketch that wide spans the whole
    // space, so the result is exact up to rounding.
    randomized_eig_basic(K, n + 3, 20, 1, U, evals, RANDOMIZED_EIG_SEED);
    ASSERT_EQ(evals.size(), n);
    ASSERT_EQ(U.cols(), n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const int j = n - 1 - i;  // Eigen's order is increasing
        EXPECT_NEAR(evals[i], es.eigenvalues()[j], 1e-10);
        // An eigenvector's sign is arbitrary, so only the size of the dot product is compared.
        EXPECT_NEAR(std::abs(U.col(i).dot(es.eigenvectors().col(j))), 1.0, 1e-8);
        if (i > 0) {
            EXPECT_GE(evals[i - 1], evals[i]);
        }
    }
    EXPECT_LT((U.transpose() * U - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-12);
}

TEST(RandomizedEig, RecoversExactlyLowRankMatrix) {
    const int n = 60, rank = 4;
    const Eigen::MatrixXd G = fixtures::uniform_matrix(n, rank, 82);
    const Eigen::MatrixXd K = G * G.transpose();
    Eigen::MatrixXd U;
    Eigen::VectorXd evals;
    randomized_eig_basic(K, rank, 6, U, evals);  // the fixed-seed, one-power-step form
    ASSERT_EQ(evals.size(), rank);
    EXPECT_LT((U * evals.asDiagonal() * U.transpose() - K).norm(), 1e-10 * K.norm());

    // Single precision: the same eigenvalues to float accuracy.
    Eigen::MatrixXd Uf;
    Eigen::VectorXd ef;
    randomized_eig_basic(Eigen::MatrixXf(K.cast<float>()), rank, 6, 1, Uf, ef, RANDOMIZED_EIG_SEED);
    // Float rounding error grows with the largest eigenvalue, so the bound is scaled by evals[0].
    EXPECT_LT((ef - evals).cwiseAbs().maxCoeff(), 1e-5 * evals[0]);
}

TEST(RandomizedEig, RepeatableAndShapedByK) {
    const Eigen::MatrixXd K = fixtures::spd_matrix(30, 83);
    Eigen::MatrixXd U1, U2;
    Eigen::VectorXd e1, e2;
    randomized_eig_basic(K, 5, 20, 1, U1, e1, RANDOMIZED_EIG_SEED);
    randomized_eig_basic(K, 5, 20, 1, U2, e2, RANDOMIZED_EIG_SEED);
    EXPECT_EQ(U1, U2);
    EXPECT_EQ(e1, e2);

    // k = 0 still returns one pair.
    randomized_eig_basic(K, 0, 20, 1, U1, e1, RANDOMIZED_EIG_SEED);
    // The 20 extra sketch columns keep the sketch non-empty here; with k and the extra columns
    // both 0 the call throws, as the failure test checks.
    EXPECT_EQ(e1.size(), 1);
    EXPECT_EQ(U1.cols(), 1);
}

TEST(RandomizedEig, TinyNegativeEigenvaluesAndFailures) {
    Eigen::MatrixXd K = Eigen::Vector4d(1.0, 0.5, -5e-13, -2e-12).asDiagonal();
    Eigen::MatrixXd U;
    Eigen::VectorXd evals;
    randomized_eig_basic(K, 4, 0, 1, U, evals, RANDOMIZED_EIG_SEED);
    ASSERT_EQ(evals.size(), 4);
    // -5e-13 is taken as rounding noise and set to 0, while -2e-12 is kept, so the cutoff lies
    // between the two.
    EXPECT_EQ(evals[2], 0.0);
    EXPECT_NEAR(evals[3], -2e-12, 1e-15);

    // These copies show at the end that none of the three failing calls wrote to its outputs.
    const Eigen::MatrixXd U_before = U;
    const Eigen::VectorXd e_before = evals;
    try {
        randomized_eig_basic(Eigen::MatrixXd(0, 0), 3, 20, 1, U, evals, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "randomized_eig_basic: m <= 0");
    }
    try {
        randomized_eig_basic(K, 0, 0, 1, U, evals, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "randomized_eig_basic: m <= 0");
    }
    // A NaN in K has no eigenpairs: the small eigenproblem is reported as failed.
    K(1, 1) = std::nan("");
    try {
        randomized_eig_basic(K, 2, 2, 1, U, evals, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "randomized_eig_basic: small eig failed");
    }
    EXPECT_EQ(U, U_before);
    EXPECT_EQ(evals, e_before);
}

}  // namespace

}  // namespace quennix
