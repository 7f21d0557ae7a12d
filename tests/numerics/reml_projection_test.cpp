/*
 * Checks the operator that applies P = V^-1 - V^-1 X (X' V^-1 X)^-1 X' V^-1 through a Cholesky
 * factor of V, against a dense P built separately. A shared problem struct factors V; each
 * operator is then built from that factor and a design X, and applied to vectors, to matrices or
 * into the caller's work matrices.
 */
#include "numerics/reml_projection.h"

#include <gtest/gtest.h>

#include <limits>

#include "dense_fixtures.h"
#include "reml_reference.h"

namespace quennix {

namespace {

struct ProjectionProblem {
    Eigen::MatrixXd V, X, P;
    Eigen::LLT<Eigen::MatrixXd> llt;
    ProjectionProblem(Eigen::Index n, Eigen::Index p)
        : V(fixtures::spd_matrix(n, 21)), X(fixtures::uniform_matrix(n, p, 22)) {
        // X must be final before P is computed below, or the reference would belong to another
        // design.
        X.col(0).setOnes();
        llt.compute(V);
        P = reference::dense_P(V, X);
    }
};

TEST(POpChol, MatchesDenseProjectionAndItsIdentities) {
    ProjectionProblem s(10, 3);
    const POpChol op(&s.llt, s.X);
    const Eigen::MatrixXd Y = fixtures::uniform_matrix(10, 4, 23);

    const Eigen::MatrixXd PY = op.apply_mat(Y);
    EXPECT_LT((PY - s.P * Y).norm(), 1e-11);
    for (int j = 0; j < 4; ++j) EXPECT_LT((op.apply(Y.col(j)) - PY.col(j)).norm(), 1e-12);

    // Applying the operator to the identity yields P itself, so its identities can be checked
    // directly.
    const Eigen::MatrixXd P = op.apply_mat(Eigen::MatrixXd::Identity(10, 10));
    EXPECT_LT((P * s.X).norm(), 1e-11);                 // P X = 0
    EXPECT_LT((s.X.transpose() * PY).norm(), 1e-11);    // X' P y = 0
    EXPECT_LT((P - P.transpose()).norm(), 1e-11);       // symmetric
    EXPECT_LT((P * s.V * P - P).norm(), 1e-10);         // P V P = P
}

TEST(POpChol, InplaceFormLeavesIntermediatesAndReusesStorage) {
    ProjectionProblem s(9, 2);
    const POpChol op(s.llt, s.X);
    const Eigen::MatrixXd Y = fixtures::uniform_matrix(9, 3, 24);
    Eigen::MatrixXd out, W1, W2, W3;
    // The work matrices chain: W1 = V^-1 Y (9 x 3), W2 = X' W1 and W3 = S^-1 W2 (both 2 x 3), then
    // out = W1 - V^-1 X W3.
    op.apply_mat_inplace(Y, out, W1, W2, W3);

    const Eigen::MatrixXd Vinv = s.V.inverse();
    const Eigen::MatrixXd S = s.X.transpose() * Vinv * s.X;
    EXPECT_LT((out - s.P * Y).norm(), 1e-11);
    EXPECT_LT((W1 - Vinv * Y).norm(), 1e-11);
    EXPECT_LT((W2 - s.X.transpose() * Vinv * Y).norm(), 1e-11);
    EXPECT_LT((W3 - S.inverse() * s.X.transpose() * Vinv * Y).norm(), 1e-10);

    const double* p_out = out.data();
    const double* p1 = W1.data();
    const double* p2 = W2.data();
    const double* p3 = W3.data();
    // Same shape, new values: the buffers must stay where they are, and stale contents would show
    // in the result.
    const Eigen::MatrixXd Y2 = fixtures::uniform_matrix(9, 3, 25);
    op.apply_mat_inplace(Y2, out, W1, W2, W3);
    EXPECT_EQ(out.data(), p_out);
    EXPECT_EQ(W1.data(), p1);
    EXPECT_EQ(W2.data(), p2);
    EXPECT_EQ(W3.data(), p3);
    EXPECT_LT((out - s.P * Y2).norm(), 1e-11);
}

TEST(POpChol, SingularDesignGetsOneRidgeThenFails) {
    ProjectionProblem s(8, 2);
    // A zero column makes X' V^-1 X exactly singular; the 1e-12 ridge rescues it.
    Eigen::MatrixXd Xz = s.X;
    Xz.col(1).setZero();
    const POpChol op(&s.llt, Xz);
    // The zero column makes this entry exactly 0 before the ridge, so exact equality holds and a
    // second ridge would show.
    EXPECT_EQ(op.XtVinvX(1, 1), 1e-12);
    EXPECT_LT((op.apply_mat(Eigen::MatrixXd::Identity(8, 8)) * Xz).norm(), 1e-10);

    // A NaN in X: Eigen's LLT would report success; the operator must refuse it.
    Eigen::MatrixXd Xn = s.X;
    // The NaN spreads to the second row and column of X' V^-1 X, and adding a ridge leaves it NaN.
    Xn(3, 1) = std::numeric_limits<double>::quiet_NaN();
    try {
        POpChol bad(&s.llt, Xn);
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "POpChol: XtVinvX LLT failed");
    }
}

}  // namespace

}  // namespace quennix
