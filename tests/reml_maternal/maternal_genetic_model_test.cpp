// The correlated maternal-genetic model at one parameter point: the feasible
// projection, r_am, V, and the log-likelihood, score and AI against the
// textbook dense REML of reml_reference.h over [Kd, Km, Kc + Kc'], central
// differences of the log-likelihood, and the multi-component evaluation at
// sam = 0; the standard errors against an explicit inverse and numeric
// gradients of the shares.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "reml_maternal/maternal_genetic_fixture.h"
#include "reml_maternal/maternal_genetic_model.h"
#include "reml_maternal/maternal_genetic_reml.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace mg_fixture;

// One simulated data set with its kernels. Members are initialised in declaration order, so d must
// stay above Kd, Km and Kc, which are computed from it.
struct Small {
    MaternalRecords d = make_maternal_records(12, 6, 60, 300, 5);
    Eigen::MatrixXd Kd = d.Kd(), Km = d.Km(), Kc = d.Kc();
    // The covariance sam multiplies Kc + Kc', so the reference can treat the model as three
    // ordinary kernels plus the residual. The order has to match maternal_genetic_sigma: sa2, sm2,
    // sam, se2.
    std::vector<Eigen::MatrixXd> reference_kernels() const { return {Kd, Km, Kc + Kc.transpose()}; }
};

TEST(MaternalGeneticParams, ProjectionFloorsTheVariancesAndBoundsTheCovariance) {
    struct Case {
        MaternalGeneticCovarianceParams in;
        double scale;
        MaternalGeneticCovarianceParams out;
    };
    // With scale 4 and the relative floor 1e-8, se2 is floored at 4e-8 and the two genetic
    // variances at a tenth of that, 4e-9. The covariance bound is 0.999 * sqrt(sa2 * sm2) after
    // flooring, here 0.999 * 4e-9.
    const double b4 = 0.999 * 4e-9;
    // A scale of 1e-5 would give proportional floors of 1e-14 and 1e-13, yet 1e-13 and 1e-12 are
    // expected, so the floors stop shrinking for tiny or negative scales. For sa2 = 1 and sm2 = 4
    // the bound is 0.999 * 2 = 1.998: a covariance of 3 is cut to it with its sign kept, while one
    // on the bound or inside it passes unchanged.
    const Case cases[] = {
        {params(0, 0, 1, 0), 4.0, params(4e-9, 4e-9, b4, 4e-8)},
        {params(0, 0, -1, 0), 4.0, params(4e-9, 4e-9, -b4, 4e-8)},
        {params(0, 0, 0, 0), 1e-5, params(1e-13, 1e-13, 0, 1e-12)},
        {params(0, 0, 0, 0), -3.0, params(1e-13, 1e-13, 0, 1e-12)},
        {params(1, 4, 3, 2), 4.0, params(1, 4, 1.998, 2)},
        {params(1, 4, -3, 2), 4.0, params(1, 4, -1.998, 2)},
        {params(1, 4, 0.999 * 2.0, 2), 4.0, params(1, 4, 0.999 * 2.0, 2)},
        {params(1, 4, 0.5, 2), 4.0, params(1, 4, 0.5, 2)},
    };
    for (const Case& c : cases) {
        const MaternalGeneticCovarianceParams p = enforce_pd_params_maternal_genetic_covariance(c.in, 1e-8, c.scale);
        EXPECT_TRUE(p.valid);
        EXPECT_DOUBLE_EQ(p.sa2, c.out.sa2);
        EXPECT_DOUBLE_EQ(p.sm2, c.out.sm2);
        EXPECT_DOUBLE_EQ(p.sam, c.out.sam);
        EXPECT_DOUBLE_EQ(p.se2, c.out.se2);
        EXPECT_FALSE(c.in.valid);  // the input record is a copy
    }
    // Zero variances must not divide by zero: 1e-16 giving 0.1 means that the denominator acts as
    // 1e-15. The next line is the ordinary case, -1 / sqrt(1 * 4) = -0.5.
    EXPECT_DOUBLE_EQ(maternal_genetic_rg(params(0, 0, 1e-16, 1)), 0.1);
    EXPECT_DOUBLE_EQ(maternal_genetic_rg(params(1, 4, -1, 1)), -0.5);
}

TEST(MaternalGeneticParams, CovarianceMatrixUsesBothTrianglesOfTheCrossKernel) {
    const Small s;
    const MaternalGeneticCovarianceParams p = params(1.2, 0.7, -0.3, 2.0);
    // Guards the test itself: with a symmetric Kc, 2 Kc and Kc + Kc' would be the same matrix, and
    // a V built from one triangle would still pass.
    ASSERT_GT((s.Kc - s.Kc.transpose()).norm(), 1.0);
    const Eigen::MatrixXd V = build_maternal_genetic_covariance_V(s.Kd, s.Km, s.Kc, p);
    const Eigen::MatrixXd expected = reference::dense_V(s.reference_kernels(), maternal_genetic_sigma(p));
    EXPECT_LT((V - expected).cwiseAbs().maxCoeff(), 1e-12);
    // Symmetry is required exactly, not up to rounding, so mirrored entries must hold the same
    // double.
    EXPECT_EQ((V - V.transpose()).cwiseAbs().maxCoeff(), 0.0);
}

TEST(MaternalGeneticEvaluation, LikelihoodScoreAndAiEqualTheDenseFormulas) {
    const Small s;
    // The points cover a negative, a positive and a zero covariance; the last also has a small
    // maternal variance of 0.05.
    for (const MaternalGeneticCovarianceParams& p :
         {params(1.0, 0.6, -0.2, 1.5), params(0.3, 1.1, 0.4, 0.8), params(2.0, 0.05, 0.0, 1.0)}) {
        const reference::DenseReml ref =
            reference::dense_reml(s.reference_kernels(), s.d.X, s.d.y, maternal_genetic_sigma(p));
        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
        double logL = 0.0, logL_only = 0.0;
        ASSERT_TRUE(compute_maternal_genetic_covariance_score_ai_dense(s.Kd, s.Km, s.Kc, s.d.X, s.d.y, p, score, AI, logL));
        // The likelihood-only function is a separate entry point and has to agree with the value
        // returned beside the score and AI.
        ASSERT_TRUE(eval_maternal_genetic_covariance_loglik_dense(s.Kd, s.Km, s.Kc, s.d.X, s.d.y, p, logL_only));
        EXPECT_NEAR(logL, ref.logL, 1e-9 * std::fabs(ref.logL));
        EXPECT_NEAR(logL_only, ref.logL, 1e-9 * std::fabs(ref.logL));
        ASSERT_EQ(score.size(), 4);
        ASSERT_EQ(AI.rows(), 4);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(score[k], ref.score[k], 1e-9 * (1.0 + std::fabs(ref.score[k]))) << k;
            for (int l = 0; l < 4; ++l) {
                // The returned AI carries a small ridge on its diagonal that the textbook matrix
                // lacks. For a diagonal of 50 it is 5e-7, ten times the 5e-8 tolerance below, so
                // it has to be added to the reference.
                const double ridge = k == l ? 1e-8 * std::max(std::fabs(ref.AI(k, k)), 1.0) : 0.0;
                EXPECT_NEAR(AI(k, l), ref.AI(k, l) + ridge, 1e-9 * std::fabs(ref.AI(k, l)) + 1e-12) << k << l;
            }
        }
        EXPECT_EQ((AI - AI.transpose()).cwiseAbs().maxCoeff(), 0.0);

        // The score is the gradient of the log-likelihood, sam included.
        const Eigen::VectorXd theta = maternal_genetic_sigma(p);
        for (int k = 0; k < 4; ++k) {
            // The step is relative, with 0.1 as the smallest magnitude. At sam = 0 this gives 1e-6
            // instead of a zero step, and sm2 = 0.05 moves by 1e-6 too and stays positive.
            const double h = 1e-5 * std::max(std::fabs(theta[k]), 0.1);
            Eigen::VectorXd up = theta, down = theta;
            up[k] += h;
            down[k] -= h;
            double lu = 0.0, ld = 0.0;
            ASSERT_TRUE(eval_maternal_genetic_covariance_loglik_dense(s.Kd, s.Km, s.Kc, s.d.X, s.d.y,
                                                                      maternal_genetic_params(up), lu));
            ASSERT_TRUE(eval_maternal_genetic_covariance_loglik_dense(s.Kd, s.Km, s.Kc, s.d.X, s.d.y,
                                                                      maternal_genetic_params(down), ld));
            // The tolerance is far wider than the 1e-9 above because a central difference loses
            // digits to truncation and to subtracting two nearly equal likelihoods.
            EXPECT_NEAR((lu - ld) / (2.0 * h), score[k], 1e-5 * (1.0 + std::fabs(score[k]))) << k;
        }
    }
}

TEST(MaternalGeneticEvaluation, WithoutCovarianceItIsTheTwoKernelModel) {
    const Small s;
    const MaternalGeneticCovarianceParams p = params(0.9, 0.4, 0.0, 1.3);
    double logL = 0.0;
    ASSERT_TRUE(eval_maternal_genetic_covariance_loglik_dense(s.Kd, s.Km, s.Kc, s.d.X, s.d.y, p, logL));
    // With sam = 0 the cross-kernel term vanishes and V = 0.9 Kd + 0.4 Km + 1.3 I. The general
    // evaluation takes the same weights, kernels first and residual last.
    const MultiREMLEvalCommon two = eval_multi_reml_exact({s.Kd, s.Km}, s.d.X, s.d.y,
                                                          (Eigen::VectorXd(3) << 0.9, 0.4, 1.3).finished(), false);
    ASSERT_TRUE(two.ok);
    EXPECT_NEAR(logL, two.logL, 1e-10 * std::fabs(logL));
}

TEST(MaternalGeneticEvaluation, APointWithoutFactorLeavesTheCallersValues) {
    const Small s;
    // A negated kernel weighted by 5, against 0.1 Km and a residual of 1e-6, makes V indefinite,
    // so its Cholesky factorisation has to fail.
    const Eigen::MatrixXd minus = -s.Kd;
    // The outputs start with wrong sizes and marker values, so a resize or a partial write before
    // the failure would show in the checks below.
    Eigen::VectorXd score = Eigen::VectorXd::Constant(2, 7.0);
    Eigen::MatrixXd AI = Eigen::MatrixXd::Constant(1, 1, 8.0);
    double logL = 9.0;
    const MaternalGeneticCovarianceParams p = params(5.0, 0.1, 0.0, 1e-6);
    EXPECT_FALSE(compute_maternal_genetic_covariance_score_ai_dense(minus, s.Km, s.Kc, s.d.X, s.d.y, p, score, AI, logL));
    EXPECT_FALSE(eval_maternal_genetic_covariance_loglik_dense(minus, s.Km, s.Kc, s.d.X, s.d.y, p, logL));
    EXPECT_EQ(score.size(), 2);
    EXPECT_EQ(AI(0, 0), 8.0);
    EXPECT_EQ(logL, 9.0);
}

TEST(MaternalGeneticEvaluation, RidgeOnTheAiDiagonal) {
    Eigen::MatrixXd AI(3, 3);
    // The off-diagonal pair 1 and 3 is asymmetric on purpose: the function must also replace both
    // by their mean, 2.
    AI << 0.0, 1.0, 2.0, 3.0, 2e6, 0.0, 2.0, 0.0, 0.5;
    maternal_genetic_ai_ridge(AI);
    // The amount added is 1e-8 * max(|diagonal|, 1). The diagonals 0 and 0.5 both receive 1e-8
    // through the unit floor, while 2e6 receives 0.02.
    EXPECT_DOUBLE_EQ(AI(0, 0), 1e-8);
    EXPECT_DOUBLE_EQ(AI(1, 1), 2e6 * (1.0 + 1e-8));
    EXPECT_DOUBLE_EQ(AI(2, 2), 0.5 + 1e-8);
    EXPECT_EQ(AI(0, 1), 2.0);
    EXPECT_EQ(AI(1, 0), 2.0);
}

TEST(MaternalGeneticStandardErrors, InverseAiAndDeltaMethod) {
    Eigen::Matrix4d A;
    // Symmetric, with each diagonal entry larger than the sum of the absolute values beside it in
    // its row (40 against 10, for example), so the matrix is positive definite and its inverse is
    // a valid covariance.
    A << 40, 5, -3, 2, 5, 30, 4, 1, -3, 4, 25, -2, 2, 1, -2, 60;
    const MaternalGeneticCovarianceParams p = params(1.1, 0.7, -0.25, 1.6);
    const MaternalGeneticCovarianceSEPack pack = compute_se_maternal_genetic_covariance_dense(A, p);
    ASSERT_TRUE(pack.ok);
    const Eigen::Matrix4d C = A.fullPivLu().inverse();
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(pack.se[k], std::sqrt(C(k, k)), 1e-12);
    // Numeric gradients of the shares and the correlation.
    const auto share = [](const Eigen::Vector4d& t, int which) {
        // The total leaves out the covariance t[2], so the shares of sa2, sm2 and se2 add up to
        // one. Cases 0 and 1 are the shares, 2 is the correlation and 3 is the combined genetic
        // share.
        const double T = t[0] + t[1] + t[3];
        if (which == 0) return t[0] / T;
        if (which == 1) return t[1] / T;
        if (which == 2) return t[2] / std::sqrt(t[0] * t[1]);
        return (t[0] + t[1]) / T;
    };
    const Eigen::Vector4d theta = maternal_genetic_sigma(p);
    // Delta method: the standard error of a function of theta is sqrt(g' C g), with g its
    // gradient. Taking g by central differences keeps the check independent of analytic
    // derivatives.
    auto se_of = [&](int which) {
        Eigen::Vector4d g;
        for (int k = 0; k < 4; ++k) {
            Eigen::Vector4d up = theta, down = theta;
            up[k] += 1e-6;
            down[k] -= 1e-6;
            g[k] = (share(up, which) - share(down, which)) / 2e-6;
        }
        return std::sqrt(g.dot(C * g));
    };
    EXPECT_NEAR(pack.ratio_se[0], se_of(0), 1e-8);
    EXPECT_NEAR(pack.ratio_se[1], se_of(1), 1e-8);
    EXPECT_NEAR(pack.ratio_se[2], se_of(2), 1e-8);
    EXPECT_NEAR(pack.h2m2_se, se_of(3), 1e-8);

    // A 3 x 3 matrix has the wrong size and a zero 4 x 4 matrix has no inverse. In both cases the
    // pack must come back empty, with NaN for the scalar, instead of holding partial results.
    for (const Eigen::MatrixXd& bad : {Eigen::MatrixXd(Eigen::Matrix3d::Identity()), Eigen::MatrixXd(Eigen::Matrix4d::Zero())}) {
        const MaternalGeneticCovarianceSEPack none = compute_se_maternal_genetic_covariance_dense(bad, p);
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(none.se.size(), 0);
        EXPECT_EQ(none.ratio_se.size(), 0);
        EXPECT_TRUE(std::isnan(none.h2m2_se));
    }
}

}  // namespace

}  // namespace quennix
