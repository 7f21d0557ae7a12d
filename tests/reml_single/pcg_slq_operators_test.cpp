/*
 * Checks the building blocks of the PCG-SLQ solves: products with K and with V = sa2 K + se2 I,
 * the Jacobi preconditioner, and the commit of an accepted trial. The operators read the variance
 * pair and inverse diagonal they were built from at each call, so those objects must outlive them,
 * and a change takes effect without rebuilding.
 */
#include "reml_single/pcg_slq_operators.h"

#include <gtest/gtest.h>

#include <utility>

namespace quennix {

namespace {

Eigen::MatrixXd small_kernel() {
    Eigen::MatrixXd K(3, 3);
    // The diagonal is exact in single precision but 0.1 is not, so diagonals can be compared
    // exactly while float products need a tolerance.
    K << 2.0, 0.5, 0.25, 0.5, 1.0, 0.1, 0.25, 0.1, 1.5;
    return K;
}

TEST(PcgSlqOperators, VProductsFollowTheBoundPairInEveryPrecision) {
    const Eigen::MatrixXd K = small_kernel();
    const Eigen::MatrixXf Kf = K.cast<float>();
    const PcgSlqKinship from_float(Kf), float_copy(K, PRECISION_FLOAT32), exact(K, PRECISION_FLOAT64);
    struct Case {
        const PcgSlqKinship* kin;
        bool single;
        double tol;
    };
    const Eigen::Vector3d x(0.3, -1.1, 2.0);
    for (const Case& c : {Case{&from_float, true, 1e-6}, Case{&float_copy, true, 1e-6}, Case{&exact, false, 1e-15}}) {
        EXPECT_EQ(c.kin->single_precision(), c.single);
        VariancePair pair{0.7, 1.2};
        const VectorOperator V_op = make_V_op(*c.kin, pair);
        const BlockOperator V_block_op = make_V_block_op(*c.kin, pair);
        // The second pair leaves just the identity part of V and the third just the kernel part.
        for (const VariancePair next : {VariancePair{0.7, 1.2}, VariancePair{0.0, 2.0}, VariancePair{3.0, 0.0}}) {
            pair = next;  // the same operator objects see the new pair
            const Eigen::Vector3d want = next.sa2 * (K * x) + next.se2 * x;
            Eigen::VectorXd y;
            V_op(x, y);
            EXPECT_LT((y - want).norm(), c.tol * want.norm());
            Eigen::MatrixXd Y;
            Eigen::MatrixXd XX(3, 2);
            XX << x, 2.0 * x;
            V_block_op(XX, Y);
            // The second column is twice the first, so the expected product and the allowed error
            // both double.
            EXPECT_LT((Y.col(1) - 2.0 * want).norm(), 2.0 * c.tol * want.norm());
        }
        Eigen::VectorXd kx;
        make_K_op(*c.kin)(x, kx);
        EXPECT_LT((kx - K * x).norm(), c.tol * (K * x).norm());
        EXPECT_EQ(c.kin->diagonal(), K.diagonal());
    }
    // float64 products are the plain double product.
    Eigen::VectorXd kx;
    make_K_op(exact)(x, kx);
    EXPECT_EQ(kx, Eigen::VectorXd(K * x));

    Eigen::VectorXd minv = jacobi_inverse_diagonal(K.diagonal(), {0.5, 1.0});
    // First entry: 0.5 * 2.0 + 1.0 = 2, inverted to 0.5.
    EXPECT_DOUBLE_EQ(minv[0], 1.0 / 2.0);
    const VectorOperator jacobi_V = make_jacobi_V(minv);
    const BlockOperator jacobi_V_block = make_jacobi_V_block(minv);
    minv[1] = 10.0;  // read at call time
    Eigen::VectorXd z;
    jacobi_V(x, z);
    EXPECT_EQ(z[1], 10.0 * x[1]);
    Eigen::MatrixXd Z;
    jacobi_V_block(x, Z);
    EXPECT_EQ(Z.col(0), z);
}

TEST(PcgSlqOperators, CommitMovesTheTrialInAndFactorsItsS) {
    PcgSlqPoint next;
    // The 7.0 marks the slot's old content, to be found again in the trial after the commit.
    next.VinvX = Eigen::MatrixXd::Constant(4, 1, 7.0);
    PcgSlqTrial trial;
    trial.ok = true;
    trial.logL = -12.5;
    trial.VinvX = Eigen::MatrixXd::Constant(4, 1, 1.0);
    trial.S = Eigen::MatrixXd::Constant(1, 1, 4.0 + 1e-10);
    trial.Vinv_y = Eigen::VectorXd::Constant(4, 2.0);
    trial.Py = Eigen::VectorXd::Constant(4, 3.0);
    trial.beta = Eigen::VectorXd::Constant(1, 0.5);
    // std::move is only a cast; commit_trial exchanges VinvX with the slot, which is why the trial
    // can be inspected afterwards.
    commit_trial(0.4, 0.6, std::move(trial), next);
    EXPECT_EQ(next.pair.sa2, 0.4);
    EXPECT_EQ(next.pair.se2, 0.6);
    EXPECT_EQ(next.logL, -12.5);
    EXPECT_EQ(next.VinvX(0, 0), 1.0);
    // S is taken over exactly as the trial holds it, its 1e-10 included, and the factor matches
    // that value.
    EXPECT_EQ(next.S(0, 0), 4.0 + 1e-10);
    EXPECT_EQ(next.Py[3], 3.0);
    EXPECT_EQ(next.beta[0], 0.5);
    EXPECT_EQ(next.S_llt.info(), Eigen::Success);
    EXPECT_DOUBLE_EQ(next.S_llt.matrixL()(0, 0), std::sqrt(4.0 + 1e-10));
    EXPECT_EQ(trial.VinvX(0, 0), 7.0);  // the trial holds what the slot held
}

}  // namespace

}  // namespace quennix
