#include "reml_multi/lowrank_evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "multi_fixtures.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

Problem lowrank_problem(int n) {
    Problem p;
    p.kernels = {additive_kernel(n, 30, 61), group_kernel(n, 6)};
    p.X = design(n, 62);
    p.y = simulate_y(p.kernels, p.X, vec({4, 0.2}), vec({1.5, 1, 1.2}), 63);
    return p;
}

std::vector<MultiLowRankComponent> components(const Problem& p, double ratio, int maxrank) {
    TempLog t;
    return build_multi_lowrank_components(p.kernels, {}, p.X, ratio, maxrank, t.log);
}

// The approximated kernels U L U' + rho I as dense matrices.
std::vector<Eigen::MatrixXd> approximated(const std::vector<MultiLowRankComponent>& comps, Eigen::Index n) {
    std::vector<Eigen::MatrixXd> out;
    for (const auto& c : comps)
        out.push_back(c.U * c.lambda.asDiagonal() * c.U.transpose() +
                      c.resid_per_dim * Eigen::MatrixXd::Identity(n, n));
    return out;
}

// The Woodbury evaluation equals the dense textbook REML on the approximated
// kernels, truncated (rho > 0) or complete (budget n K, ratio 1: the kernels
// themselves), and for K = 1 its residual entries are the stated forms. The
// ridges of the core and of X'V^-1 X (1e-10 of their mean diagonal) move the
// results by a few 1e-9 relative; 1e-7 leaves room for that and nothing more.
TEST(LowRankEvaluation, EqualsDenseFormulasOnTheApproximatedKernels) {
    const int n = 50;
    const Problem p = lowrank_problem(n);
    const Eigen::VectorXd sigma = vec({1.3, 0.7, 1.1});
    for (const auto& comps : {components(p, 0.8, 800), components(p, 1.0, 1000)}) {
        const std::vector<Eigen::MatrixXd> K = approximated(comps, n);
        const MultiLowRankEval e = eval_multi_reml_lowrank(comps, p.X, p.y, sigma, true);
        ASSERT_TRUE(e.ok);
        const reference::DenseReml ref = reference::dense_reml(K, p.X, p.y, sigma);
        EXPECT_NEAR(e.logL, ref.logL, 1e-7 * std::fabs(e.logL));
        const Eigen::VectorXd& score = ref.score;
        const Eigen::MatrixXd& ai = ref.AI;
        EXPECT_LT((e.score - score).norm(), 1e-7 * (1.0 + score.norm()));
        EXPECT_LT((e.ai - ai).norm(), 1e-7 * ai.norm());
        EXPECT_LT((e.Py - reference::dense_P(reference::dense_V(K, sigma), p.X) * p.y).norm(), 1e-7 * e.Py.norm());
    }
    // With every eigenpair kept (the additive kernel has rank 30: the ratio
    // is reached there, leaving nothing over) the evaluation is the exact one.
    // What is left over is the rounding of trace minus the kept eigenvalues,
    // whose last bits depend on the BLAS kernels of the machine.
    const auto full = components(p, 1.0, 1000);
    EXPECT_LT(full[0].resid_per_dim, 1e-12);
    EXPECT_LT(full[1].resid_per_dim, 1e-12);
    const MultiREMLEvalCommon exact = eval_multi_reml_exact(p.kernels, p.X, p.y, sigma, true);
    const MultiLowRankEval e = eval_multi_reml_lowrank(full, p.X, p.y, sigma, true);
    EXPECT_NEAR(e.logL, exact.logL, 1e-7 * std::fabs(exact.logL));
    EXPECT_LT((e.ai - exact.ai).norm(), 1e-7 * exact.ai.norm());
    EXPECT_LT((e.score - exact.score).norm(), 1e-7 * (1.0 + exact.score.norm()));

    // One kernel: the residual score (Py'Py - tr P) / 2 and AI Py'P Py / 2.
    const std::vector<MultiLowRankComponent> one = {components(p, 0.8, 800)[0]};
    const Eigen::MatrixXd K1 = approximated(one, n)[0];
    const Eigen::VectorXd s1 = vec({1.3, 1.1});
    const MultiLowRankEval e1 = eval_multi_reml_lowrank(one, p.X, p.y, s1, true);
    const Eigen::MatrixXd P = reference::dense_P(reference::dense_V({K1}, s1), p.X);
    const Eigen::VectorXd Py = P * p.y;
    EXPECT_NEAR(e1.score[1], 0.5 * (Py.dot(Py) - P.trace()), 1e-7 * (1.0 + Py.dot(Py)));
    EXPECT_NEAR(e1.ai(1, 1), 0.5 * Py.dot(P * Py), 1e-7 * Py.dot(P * Py));
}

TEST(LowRankEvaluation, SpecialPoints) {
    const int n = 40;
    const Problem p = lowrank_problem(n);
    const auto comps = components(p, 0.8, 800);
    // sigma of the wrong length is a caller's error, not an infeasible point.
    EXPECT_THROW(eval_multi_reml_lowrank(comps, p.X, p.y, vec({1, 1}), true), std::invalid_argument);
    // No components: V = c I with c = sigma_e; logL = -((n - p) log c + log|X'X| + RSS / c) / 2.
    const double se = 2.5;
    const MultiLowRankEval iso = eval_multi_reml_lowrank({}, p.X, p.y, vec({se}), false);
    ASSERT_TRUE(iso.ok);
    const Eigen::VectorXd beta = p.X.colPivHouseholderQr().solve(p.y);
    const double rss = (p.y - p.X * beta).squaredNorm();
    const double logdet_XtX = std::log((p.X.transpose() * p.X).determinant());
    EXPECT_NEAR(iso.logL, -0.5 * ((n - 2) * std::log(se) + logdet_XtX + rss / se), 1e-8 * std::fabs(iso.logL));
    EXPECT_EQ(iso.score.size(), 0);
    EXPECT_EQ(iso.ai.size(), 0);
    // A non-positive residual with nothing to add: c is floored at 1e-12, still a number.
    EXPECT_TRUE(std::isfinite(eval_multi_reml_lowrank({}, p.X, p.y, vec({-1.0}), false).logL));
    // A negative kernel component gives no columns but lowers c by sigma_k rho_k.
    const Eigen::VectorXd negative = vec({-0.2, 0.7, 1.1});
    std::vector<MultiLowRankComponent> no_first = comps;
    no_first[0].U.setZero();
    const MultiLowRankEval a = eval_multi_reml_lowrank(comps, p.X, p.y, negative, false);
    const MultiLowRankEval b = eval_multi_reml_lowrank(no_first, p.X, p.y, negative, false);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NEAR(a.logL, b.logL, 1e-12 * std::fabs(a.logL));
    std::vector<Eigen::MatrixXd> K = approximated(comps, n);
    K[0] = comps[0].resid_per_dim * Eigen::MatrixXd::Identity(n, n);
    EXPECT_NEAR(a.logL, reference::dense_reml(K, p.X, p.y, negative).logL, 1e-7 * std::fabs(a.logL));
}

}  // namespace

}  // namespace quennix
