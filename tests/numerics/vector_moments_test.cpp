/*
 * Checks that a running mean and sum of squared deviations, fed one vector at a time, give the
 * same means, spreads and standard errors as formulas over the complete sample. Small samples with
 * results worked out by hand come first, then 40 columns compared with a two-pass calculation.
 */
#include "numerics/vector_moments.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dense_fixtures.h"

#include "dense_fixtures.h"

namespace quennix {

namespace {

using fixtures::vec;

TEST(OnlineVectorMoments, WorkedExamples) {
    OnlineVectorMoments a(2);
    EXPECT_EQ(a.se().size(), 0);  // no sample yet, though sized
    a.add(vec({1, 10}));
    EXPECT_EQ(a.se(), Eigen::VectorXd::Zero(2));
    a.add(vec({3, 10}));
    a.add(vec({5, 10}));
    EXPECT_EQ(a.n, 3);
    EXPECT_EQ(a.mean, vec({3, 10}));
    EXPECT_EQ(a.M2, vec({8, 0}));
    // With n = 3 the standard error is sqrt(M2 / (n (n - 1))), here sqrt(8 / 6).
    EXPECT_NEAR(a.se()[0], std::sqrt(8.0 / 6.0), 1e-15);
    EXPECT_EQ(a.se()[1], 0.0);

    // Built with size 0, the accumulator takes its size from the first sample.
    OnlineVectorMoments b(0);
    b.add(vec({1, 2}));
    b.add(vec({3, 6}));
    EXPECT_EQ(b.mean, vec({2, 4}));
    EXPECT_EQ(b.M2, vec({2, 8}));
    EXPECT_EQ(b.se(), vec({1, 2}));

    OnlineVectorMoments c(0);
    c.add(Eigen::VectorXd::Constant(4, 0.1));
    EXPECT_EQ(c.mean.size(), 4);
    EXPECT_EQ(c.M2.size(), 4);
    for (int i = 0; i < 5; ++i) c.add(Eigen::VectorXd::Constant(4, 0.1));
    EXPECT_EQ(c.se(), Eigen::VectorXd::Zero(4));  // identical samples: exactly zero, never NaN
}

TEST(OnlineVectorMoments, MatchesTwoPassTextbookFormula) {
    // The shift by 100 puts the means far from zero, where subtracting large squares would lose
    // digits.
    const Eigen::MatrixXd S = fixtures::uniform_matrix(3, 40, 61) * 5.0 + Eigen::MatrixXd::Constant(3, 40, 100.0);
    OnlineVectorMoments m(3);
    for (int j = 0; j < S.cols(); ++j) m.add(S.col(j));
    const Eigen::VectorXd mean = S.rowwise().mean();
    const Eigen::VectorXd ss = (S.colwise() - mean).array().square().rowwise().sum();
    EXPECT_LT((m.mean - mean).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((m.M2 - ss).cwiseAbs().maxCoeff(), 1e-9);
    const Eigen::VectorXd se = (ss / (40.0 * 39.0)).cwiseSqrt();
    EXPECT_LT((m.se() - se).cwiseAbs().maxCoeff(), 1e-12);
}

}  // namespace

}  // namespace quennix
