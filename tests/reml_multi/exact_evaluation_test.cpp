#include "reml_multi/exact_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "multi_fixtures.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

Problem two_kernel_problem(int n) {
    Problem p;
    p.kernels = {additive_kernel(n, 300, 11), group_kernel(n, 9)};
    p.X = design(n, 12);
    p.y = simulate_y(p.kernels, p.X, (Eigen::VectorXd(2) << 5, 0.3).finished(),
                     (Eigen::VectorXd(3) << 2, 1, 1.5).finished(), 13);
    return p;
}

TEST(ExactEvaluation, LogLikelihoodScoreAndAIAgainstDenseFormulas) {
    const Problem p = two_kernel_problem(60);
    const Eigen::VectorXd sigma = (Eigen::VectorXd(3) << 1.7, 0.6, 1.2).finished();
    const MultiREMLEvalCommon e = eval_multi_reml_exact(p.kernels, p.X, p.y, sigma, true);
    ASSERT_TRUE(e.ok);
    EXPECT_NEAR(e.logL, reference::dense_reml(p.kernels, p.X, p.y, sigma).logL, 1e-9 * std::fabs(e.logL));

    // Score: central differences of the log-likelihood.
    for (int i = 0; i < 3; ++i) {
        const double h = 1e-5 * sigma[i];
        Eigen::VectorXd up = sigma, down = sigma;
        up[i] += h;
        down[i] -= h;
        const double fd = (eval_multi_reml_exact(p.kernels, p.X, p.y, up, false).logL -
                           eval_multi_reml_exact(p.kernels, p.X, p.y, down, false).logL) /
                          (2.0 * h);
        EXPECT_NEAR(e.score[i], fd, 1e-5 * (1.0 + std::fabs(fd))) << "component " << i;
    }

    // AI_ij = y'P K_i P K_j P y / 2 with a dense P, the identity in the residual's place.
    const Eigen::MatrixXd P = reference::dense_P(reference::dense_V(p.kernels, sigma), p.X);
    const Eigen::VectorXd Py = P * p.y;
    std::vector<Eigen::VectorXd> KPy = {p.kernels[0] * Py, p.kernels[1] * Py, Py};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const double expected = 0.5 * KPy[static_cast<std::size_t>(i)].dot(P * KPy[static_cast<std::size_t>(j)]);
            EXPECT_NEAR(e.ai(i, j), expected, 1e-9 * std::fabs(expected)) << i << "," << j;
            EXPECT_EQ(e.ai(i, j), e.ai(j, i));
        }
    EXPECT_EQ(e.mc_logL_se, 0.0);
    EXPECT_EQ(e.probes_used, 0);
}

TEST(ExactEvaluation, SpecialPoints) {
    const int n = 25;
    const Problem p = two_kernel_problem(n);
    const Eigen::MatrixXd ones = Eigen::MatrixXd::Ones(n, 1);
    std::vector<Eigen::MatrixXd> one = {p.kernels[0]};
    // V = I with an intercept: logL = -(log n + sum (y - ybar)^2) / 2.
    const MultiREMLEvalCommon unit = eval_multi_reml_exact(one, ones, p.y, (Eigen::VectorXd(2) << 0, 1).finished(), false);
    ASSERT_TRUE(unit.ok);
    EXPECT_NEAR(unit.logL, -0.5 * (std::log(double(n)) + (p.y.array() - p.y.mean()).square().sum()), 1e-10);
    EXPECT_EQ(unit.score.size(), 0);
    EXPECT_EQ(unit.ai.size(), 0);

    // y = 0: the score is -tr(P K_i) / 2 and the AI is zero.
    const Eigen::VectorXd sigma = (Eigen::VectorXd(3) << 1, 1, 1).finished();
    const MultiREMLEvalCommon zero = eval_multi_reml_exact(p.kernels, p.X, Eigen::VectorXd::Zero(n), sigma, true);
    const Eigen::MatrixXd P = reference::dense_P(reference::dense_V(p.kernels, sigma), p.X);
    EXPECT_NEAR(zero.score[0], -0.5 * (P * p.kernels[0]).trace(), 1e-10);
    EXPECT_NEAR(zero.score[2], -0.5 * P.trace(), 1e-10);
    EXPECT_EQ(zero.ai.norm(), 0.0);

    // All components zero: the ridged factor still gives a finite, very low logL.
    const MultiREMLEvalCommon flat = eval_multi_reml_exact(p.kernels, p.X, p.y, Eigen::VectorXd::Zero(3), false);
    ASSERT_TRUE(flat.ok);
    EXPECT_TRUE(std::isfinite(flat.logL));
    EXPECT_LT(flat.logL, unit.logL - 1e6);

    // A V that no ridge up to 1e-1 makes positive definite.
    const MultiREMLEvalCommon bad = eval_multi_reml_exact(p.kernels, p.X, p.y, (Eigen::VectorXd(3) << -5, 0, 0).finished(), true);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.logL, -std::numeric_limits<double>::infinity());

    // X'V^-1 X that cannot be factored even with its ridge: not ok without the
    // AI, thrown with it.
    Eigen::MatrixXd broken = p.X;
    broken(3, 1) = std::nan("");
    EXPECT_FALSE(eval_multi_reml_exact(p.kernels, broken, p.y, sigma, false).ok);
    EXPECT_THROW(eval_multi_reml_exact(p.kernels, broken, p.y, sigma, true), NumericalFailure);
}

TEST(ExactEvaluation, ReusedEvaluatorMatchesFreshOnes) {
    const Problem p = two_kernel_problem(40);
    MultiREMLExactEvaluator evaluator(p.kernels, p.X, p.y);
    const Eigen::VectorXd a = (Eigen::VectorXd(3) << 1, 0.5, 2).finished();
    const Eigen::VectorXd b = (Eigen::VectorXd(3) << 0.2, 3, 0.7).finished();
    const MultiREMLEvalCommon ea = evaluator(a, true), eb = evaluator(b, false), ea2 = evaluator(a, true);
    EXPECT_EQ(ea.logL, ea2.logL);
    EXPECT_EQ(ea.ai, ea2.ai);
    EXPECT_EQ(eb.logL, eval_multi_reml_exact(p.kernels, p.X, p.y, b, false).logL);
    EXPECT_TRUE(build_multi_reml_V(p.kernels, a).isApprox(reference::dense_V(p.kernels, a), 1e-15));
}

}  // namespace

}  // namespace quennix
