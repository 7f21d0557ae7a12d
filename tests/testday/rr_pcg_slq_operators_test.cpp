// The animal-level curve-kernel products and the matrix-free operators of the
// test-day evaluation against the dense record-level matrices written out
// entry by entry.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "rr_pcg_fixture.h"
#include "testday/rr_curve_kernel.h"
#include "testday/rr_pcg_slq_operators.h"
#include "testday/rr_theta.h"

namespace quennix {
namespace {

using rrpcg::dense_curve_kernel;

double rel_err(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return (a - b).norm() / std::max(b.norm(), 1e-300);
}

Eigen::MatrixXd lower_factor(int b, double shift) {
    Eigen::MatrixXd L = Eigen::MatrixXd::Zero(b, b);
    for (int i = 0; i < b; ++i)
        for (int j = 0; j <= i; ++j) L(i, j) = (i == j) ? 0.8 + 0.1 * i + shift : 0.3 - 0.2 * j + 0.1 * shift;
    return L;
}

TEST(RRCurveKernel, AnimalLevelProductEqualsTheRecordLevelKernel) {
    const DenseTestDayRRData d = rrpcg::make_data(60, 14, 3, 2, 11, /*invalid=*/3);
    const Eigen::MatrixXd K = rrpcg::make_kinship(14, 5);
    const Eigen::MatrixXf Kf = K.cast<float>();
    const Eigen::MatrixXd L = lower_factor(3, 0.0);
    const Eigen::MatrixXd M = L * L.transpose();
    Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(60, -1.0, 2.0).array().sin();
    const Eigen::VectorXd ref = dense_curve_kernel(d, &K, M) * x;
    const Eigen::VectorXd ref_id = dense_curve_kernel(d, nullptr, M) * x;

    Eigen::MatrixXd U, KU, G;
    const Eigen::VectorXd y = rr_apply_animal_curve_kernel(&K, d, M, x, U, KU, G);
    EXPECT_LT(rel_err(y, ref), 1e-12);
    const Eigen::VectorXd yf = rr_apply_animal_curve_kernel(&Kf, d, M, x, U, KU, G);
    EXPECT_LT(rel_err(yf, ref), 1e-5);
    EXPECT_GT(rel_err(yf, ref), 0.0);  // the float product really was single precision
    const Eigen::VectorXd yi =
        rr_apply_animal_curve_kernel(static_cast<const Eigen::MatrixXd*>(nullptr), d, M, x, U, KU, G);
    EXPECT_LT(rel_err(yi, ref_id), 1e-12);
    // Records without a valid animal take no part.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(y[i], 0.0);

    // The work matrices are cleared on every call: a second call on dirty
    // ones gives the same bytes as on fresh ones.
    Eigen::MatrixXd U2, KU2, G2;
    EXPECT_EQ(rr_apply_animal_curve_kernel(&K, d, M, x, U, KU, G), rr_apply_animal_curve_kernel(&K, d, M, x, U2, KU2, G2));

    // An animal whose records are all zero in x still gets a response through
    // its relatives.
    x = Eigen::VectorXd::Zero(60);
    x[5] = 1.0;  // animal 5 only
    const Eigen::VectorXd y1 = rr_apply_animal_curve_kernel(&K, d, M, x, U, KU, G);
    EXPECT_NE(y1[6], 0.0);  // record 6 is animal 6
    EXPECT_LT(rel_err(y1, dense_curve_kernel(d, &K, M) * x), 1e-12);

    // No records: an empty result.
    DenseTestDayRRData empty = rrpcg::make_data(0, 4, 2, 1, 3);
    const Eigen::MatrixXd K4 = rrpcg::make_kinship(4, 1), M2 = Eigen::MatrixXd::Identity(2, 2);
    EXPECT_EQ(rr_apply_animal_curve_kernel(&K4, empty, M2, Eigen::VectorXd(), U, KU, G).size(), 0);
    EXPECT_EQ(U.rows(), 4);
    EXPECT_TRUE((U.array() == 0.0).all());
}

TEST(RRCurveKernel, CurveVarianceIsTheDiagonalOfPhiMPhi) {
    const DenseTestDayRRData d = rrpcg::make_data(20, 5, 4, 1, 2);
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(4, 4);
    EXPECT_LT(rel_err(rr_curve_variance_diag(d.Phi, I), d.Phi.rowwise().squaredNorm()), 1e-15);
    Eigen::MatrixXd M = lower_factor(4, 0.1) * lower_factor(4, 0.1).transpose();
    M(0, 0) = -3.0;  // indefinite: returned as it is, no floor
    const Eigen::VectorXd c = rr_curve_variance_diag(d.Phi, M);
    const Eigen::MatrixXd full = d.Phi * M * d.Phi.transpose();
    EXPECT_LT(rel_err(c, full.diagonal()), 1e-14);
    EXPECT_LT(c.minCoeff(), 0.0);
}

// The derivative of L L' by each factor entry, written out entry by entry:
// off-diagonal (k, l): dM(k, j) = dM(j, k) = L(j, l) for j != k, dM(k, k) = 2 L(k, l);
// diagonal (k, k) under the log: dM(k, j) = dM(j, k) = L(k, k) L(j, k), dM(k, k) = 2 L(k, k)^2.
Eigen::MatrixXd closed_form_dM(const Eigen::MatrixXd& L, int k, int l) {
    const Eigen::Index b = L.rows();
    Eigen::MatrixXd dM = Eigen::MatrixXd::Zero(b, b);
    for (Eigen::Index j = 0; j < b; ++j) {
        const double v = (k == l) ? L(k, k) * L(j, k) : L(j, l);
        dM(k, j) = dM(j, k) = v;
    }
    dM(k, k) = (k == l) ? 2.0 * L(k, k) * L(k, k) : 2.0 * L(k, l);
    return dM;
}

TEST(RRPCGSLQOperators, VJacobiProjectionAndDerivativeProductsEqualTheDenseForms) {
    struct Case {
        int b, C, invalid;
    };
    for (const Case& c : {Case{1, 1, 0}, Case{2, 2, 2}, Case{3, 3, 0}}) {
        SCOPED_TRACE(c.b);
        const int n = 48, m = 12;
        const DenseTestDayRRData d = rrpcg::make_data(n, m, c.b, c.C, 100 + c.b, c.invalid);
        const Eigen::MatrixXd K = rrpcg::make_kinship(m, 7);
        const Eigen::MatrixXd La = lower_factor(c.b, 0.0), Lpe = lower_factor(c.b, 0.2);
        const Eigen::MatrixXd Ka = La * La.transpose(), Kpe = Lpe * Lpe.transpose();
        Eigen::VectorXd resid(c.C);
        for (int k = 0; k < c.C; ++k) resid[k] = 0.5 + 0.3 * k;
        TestDayRRPCGSLQOperators<Eigen::MatrixXd> ops(d, K, Ka, Kpe, La, Lpe, resid);
        const Eigen::MatrixXd V = rrpcg::dense_V(d, K, Ka, Kpe, resid);

        // V on a block of vectors.
        Eigen::MatrixXd X = Eigen::MatrixXd::Random(n, 3), Y;
        ops.apply_V_test_day_rr_pcg_slq(X, Y);
        EXPECT_LT(rel_err(Y, V * X), 1e-12);

        // Jacobi: V's diagonal; a record without an animal keeps r + its PE curve variance.
        const Eigen::VectorXd pe = (d.Phi * Kpe * d.Phi.transpose()).diagonal();
        for (Eigen::Index i = 0; i < n; ++i) {
            const double want = rrpcg::valid(d, i) ? V(i, i) : V(i, i) + pe[i];
            EXPECT_NEAR(ops.jacobi_diagonal()[i], want, 1e-12 * want);
        }

        // P against the dense projection (tight solves).
        const Eigen::MatrixXd Vinv = V.inverse();
        const Eigen::MatrixXd VinvX = Vinv * d.X;
        Eigen::MatrixXd XtVinvX = d.X.transpose() * VinvX;
        const Eigen::LDLT<Eigen::MatrixXd> S(XtVinvX);
        ops.set_fixed_part(VinvX, S);
        const Eigen::MatrixXd P = Vinv - VinvX * S.solve(VinvX.transpose());
        BlockPCGInfo info;
        const Eigen::MatrixXd PX = ops.apply_P_test_day_rr_pcg_slq(X, 500, 1e-12, &info);
        EXPECT_TRUE(info.converged[0] && info.converged[2]);
        EXPECT_LT(rel_err(PX, P * X), 1e-9);

        // Derivative columns, quadratic forms and bilinears against dense dV_t.
        const Eigen::VectorXd x = X.col(0);
        Eigen::MatrixXd D;
        Eigen::VectorXd q;
        ops.fill_dV_columns(x, D, q);
        const Eigen::MatrixXd W = Eigen::MatrixXd::Random(n, 2), Vv = Eigen::MatrixXd::Random(n, 2);
        const Eigen::MatrixXd u = ops.dV_bilinear_test_day_rr_pcg_slq(Vv, W);
        const int block = rr_factor_block_size(c.b);
        ASSERT_EQ(D.cols(), 2 * block + c.C);
        ASSERT_EQ(ops.n_theta(), 2 * block + c.C);
        for (int t = 0; t < ops.n_theta(); ++t) {
            SCOPED_TRACE(t);
            Eigen::MatrixXd dV;
            if (t < 2 * block) {
                const int blk = t / block, e = t % block;
                int k = 0;
                while ((k + 1) * (k + 2) / 2 <= e) ++k;
                const int l = e - k * (k + 1) / 2;
                const Eigen::MatrixXd dM = closed_form_dM(blk == 0 ? La : Lpe, k, l);
                EXPECT_LT(rel_err(rr_factor_derivative(blk == 0 ? La : Lpe, k, l), dM), 1e-15);
                dV = dense_curve_kernel(d, blk == 0 ? &K : nullptr, dM);
            } else {
                const int cls = t - 2 * block;
                dV = Eigen::MatrixXd::Zero(n, n);
                for (Eigen::Index i = 0; i < n; ++i)
                    if (d.record_class[static_cast<std::size_t>(i)] == cls) dV(i, i) = resid[cls];
            }
            EXPECT_LT(rel_err(D.col(t), dV * x), 1e-12);
            EXPECT_NEAR(q[t], x.dot(dV * x), 1e-11 * std::max(1.0, std::abs(q[t])));
            for (int col = 0; col < 2; ++col) {
                const double want = W.col(col).dot(dV * Vv.col(col));
                EXPECT_NEAR(u(t, col), want, 1e-11 * std::max(1.0, std::abs(want)));
            }
        }

        // The float instance differs only by the single-precision kinship product.
        const Eigen::MatrixXf Kf = K.cast<float>();
        TestDayRRPCGSLQOperators<Eigen::MatrixXf> opsf(d, Kf, Ka, Kpe, La, Lpe, resid);
        Eigen::MatrixXd Yf;
        opsf.apply_V_test_day_rr_pcg_slq(X, Yf);
        EXPECT_LT(rel_err(Yf, V * X), 1e-5);
        EXPECT_LT(rel_err(opsf.jacobi_diagonal(), ops.jacobi_diagonal()), 1e-6);
    }
}

TEST(RRPCGSLQOperators, JacobiFloorsANonPositiveDiagonal) {
    const DenseTestDayRRData d = rrpcg::make_data(6, 3, 1, 1, 9);
    const Eigen::MatrixXd K = Eigen::MatrixXd::Identity(3, 3), Z = Eigen::MatrixXd::Zero(1, 1);
    const Eigen::VectorXd resid = Eigen::VectorXd::Zero(1);
    TestDayRRPCGSLQOperators<Eigen::MatrixXd> ops(d, K, Z, Z, Z, Z, resid);
    for (Eigen::Index i = 0; i < 6; ++i) EXPECT_EQ(ops.jacobi_diagonal()[i], 1e-12);
}

}  // namespace
}  // namespace quennix
