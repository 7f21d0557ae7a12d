/*
 * Checks the truncated eigendecompositions that stand in for full kernels.
 * multi_lowrank_rank_budget splits one total rank over the kernels, and
 * build_multi_lowrank_components keeps leading eigenpairs within each share until the target part
 * of the trace is explained. What is cut off is returned as an average per remaining dimension.
 * Kernels with a chosen spectrum make ranks and remainders computable by hand, and the summary log
 * is compared as text.
 */
#include "reml_multi/lowrank_components.h"

#include <gtest/gtest.h>

#include <cmath>

#include "multi_fixtures.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

TEST(LowRankBudget, TableOfCaps) {
    struct Case {
        std::int64_t n;
        int K;
        std::int64_t maxrank;
        std::int64_t total;
        std::vector<int> caps;
    };
    // The total is maxrank held between 1 and n K. Each cap is the whole quotient, at least 1, and
    // the first kernels get one more each from the remainder: 800 over 3 is 266 with 2 left, hence
    // 267, 267, 266. For 3 over 5 the quotient 0 is raised to 1 and three kernels gain one, so the
    // caps add up to 8, more than the total.
    const Case cases[] = {
        {1000, 1, 800, 800, {800}},
        {5000, 3, 800, 800, {267, 267, 266}},
        {10, 2, 800, 20, {10, 10}},  // a budget of at least n K: every cap is n
        {100, 1, 0, 1, {1}},
        {100, 3, 1, 1, {2, 1, 1}},
        {100, 1, -5, 1, {1}},
        {100, 5, 3, 3, {2, 2, 2, 1, 1}},  // every kernel keeps at least one
        {3000000000LL, 2, 800, 800, {400, 400}},  // n K beyond 32 bits
    };
    for (const auto& c : cases) {
        const MultiLowRankBudget b = multi_lowrank_rank_budget(c.n, c.K, c.maxrank);
        EXPECT_EQ(b.total, c.total) << c.n << " " << c.K << " " << c.maxrank;
        EXPECT_EQ(b.caps, c.caps) << c.n << " " << c.K << " " << c.maxrank;
    }
}

// K = Q diag(values) Q' for a random orthonormal Q.
Eigen::MatrixXd kernel_with_spectrum(const Eigen::VectorXd& values, std::uint64_t seed) {
    const Eigen::Index n = values.size();
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    Eigen::MatrixXd A(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) A(i, j) = normal.draw(gen);
    // Assigning to a dense matrix expands the stored reflections into the full n x n Q. As its
    // columns are orthonormal, the product below has the given values as its eigenvalues, up to
    // rounding.
    const Eigen::MatrixXd Q = Eigen::HouseholderQR<Eigen::MatrixXd>(A).householderQ();
    return Q * values.asDiagonal() * Q.transpose();
}

TEST(LowRankComponents, RankByRatioFixedEffectsAndCap) {
    // Eigenvalues summing to 12; the first three reach 11/12 = 91.7 %.
    const Eigen::VectorXd values = vec({6, 3, 2, 0.5, 0.2, 0.1, 0.1, 0.05, 0.03, 0.01, 0.01, 0.0});
    const Eigen::MatrixXd K = kernel_with_spectrum(values, 5);
    // The five columns of X5 are identical, so the expected rank of 5 depends on the number of
    // columns, not on the rank of X.
    const Eigen::MatrixXd X1 = Eigen::MatrixXd::Ones(12, 1), X5 = Eigen::MatrixXd::Ones(12, 5);
    struct Case {
        const Eigen::MatrixXd* X;
        int maxrank;
        int rank;
    };
    // Two eigenvalues explain 9 / 12 = 75 %, so a ratio of 0.9 needs three. Five fixed-effect
    // columns raise the rank to 5, but a cap of 4 overrides that minimum.
    for (const Case& c : {Case{&X1, 800, 3}, Case{&X5, 800, 5}, Case{&X5, 4, 4}}) {
        TempLog t;
        const auto comps = build_multi_lowrank_components({K}, {"G"}, *c.X, 0.9, c.maxrank, t.log);
        ASSERT_EQ(comps.size(), 1u);
        const MultiLowRankComponent& g = comps[0];
        EXPECT_EQ(g.rank, c.rank) << c.maxrank;
        EXPECT_EQ(g.U.cols(), c.rank);
        ASSERT_EQ(g.lambda.size(), c.rank);
        EXPECT_NEAR(g.trace, 12.0, 1e-12);
        const double kept = values.head(c.rank).sum();
        for (int j = 0; j < c.rank; ++j) EXPECT_NEAR(g.lambda[j], values[j], 1e-10);
        EXPECT_NEAR(g.explained, kept / 12.0, 1e-12);
        // The dropped eigenvalues are spread evenly over the dropped dimensions. At rank 3 that is
        // (12 - 11) / 9 = 0.111, at rank 5 it is 0.3 / 7 = 0.043.
        EXPECT_NEAR(g.resid_per_dim, (12.0 - kept) / (12 - c.rank), 1e-12);
        // The factor reproduces the kernel's leading part.
        const Eigen::MatrixXd approx = g.U * g.lambda.asDiagonal() * g.U.transpose();
        const Eigen::MatrixXd residual = K - approx;
        // The Frobenius norm of a symmetric matrix is the root of its summed squared eigenvalues,
        // so the error must equal the norm of the dropped ones. resid_per_dim is not part of this
        // product.
        EXPECT_NEAR(residual.norm(), values.tail(12 - c.rank).norm(), 1e-9);
    }
}

TEST(LowRankComponents, SummaryTraceLessKernelsAndUnreachableRatio) {
    const int n = 30;
    const Eigen::MatrixXd G = family_kernel(n, 5, 50, 3);
    const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(n, n);
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
    {
        TempLog t;
        const auto comps = build_multi_lowrank_components({G, zero}, {"A"}, X, 0.95, 50, t.log);
        // The trace-less kernel keeps its full cap and counts as fully explained.
        EXPECT_EQ(comps[1].rank, 25);
        EXPECT_EQ(comps[1].trace, 0.0);
        EXPECT_EQ(comps[1].explained, 1.0);
        EXPECT_EQ(comps[1].resid_per_dim, 0.0);
        const std::string log = t.text();
        EXPECT_NE(log.find("\n🔻 Building multi-component low-rank kernel approximations\n"
                           "   Target explained ratio: 95.00%\n   Total rank cap: 50\n"
                           "       Component      rank     explained   resid_per_dim\n" +
                           std::string(56, '-') + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("              G2        25       100.00%        0.000000\n\n"), std::string::npos) << log;
        // The zero kernel sits at its cap, yet it counts as explained and must not set off the
        // warning.
        EXPECT_EQ(log.find("⚠️"), std::string::npos) << log;
    }
    {
        // A ratio above 1 is never reached: every kernel keeps its cap, with the warning.
        TempLog t;
        const auto comps = build_multi_lowrank_components({G}, {"A"}, X, 1.5, 10, t.log);
        EXPECT_EQ(comps[0].rank, 10);
        EXPECT_NE(t.text().find("⚠️  A low-rank approximation reached rank cap before target ratio; increase "
                                "--lowrank-maxrank for higher accuracy.\n"),
                  std::string::npos);
    }
    {
        // A budget of n K keeps every eigenpair: nothing is left for the remainder.
        TempLog t;
        const auto comps = build_multi_lowrank_components({G}, {"A"}, X, 1.0, 1000, t.log);
        EXPECT_EQ(comps[0].rank, n);
        // At full rank n - rank is 0, so the remainder has no dimensions to be averaged over and
        // has to be exactly 0, not NaN.
        EXPECT_EQ(comps[0].resid_per_dim, 0.0);
        EXPECT_LT((comps[0].U * comps[0].lambda.asDiagonal() * comps[0].U.transpose() - G).norm(), 1e-10 * G.norm());
    }
}

}  // namespace

}  // namespace quennix
