// Entries of C^-1 from approximate unit-column solves: e_i'x_j + x_i'r_j errs
// by r_i'C^-1 r_j alone, checked against the dense inverse with solutions
// perturbed by hand, within and across blocks, and the same bytes on any
// thread count.
#include "mme/unit_column_estimates.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "numerics/dense_fixtures.h"

namespace quennix {
namespace {

struct Solves {
    Eigen::MatrixXd C, Cinv, X, R;  // X, R: the leading `count` unit columns' solutions and residuals
};

Solves perturbed_solves(int n, int count, double size) {
    Solves s;
    s.C = fixtures::spd_matrix(n, 71);
    s.Cinv = s.C.inverse();
    const Eigen::MatrixXd E = Eigen::MatrixXd::Identity(n, count);
    s.X = s.Cinv.leftCols(count) + size * fixtures::uniform_matrix(n, count, 72);
    s.R = E - s.C * s.X;
    return s;
}

// `from` leaves out the entries of a column with the columns before its
// partner (e_i'x_j stays there); widths of 8 take the vectorised product.
TEST(UnitColumnEstimates, ErrBySecondOrderTermWithinAndAcrossBlocks) {
    struct Case {
        int n, count, width;
        bool across;
        std::vector<Eigen::Index> from;
    };
    const std::vector<Case> cases = {{30, 7, 3, true, {}},
                                     {30, 7, 3, false, {}},
                                     {40, 19, 8, true, {}},
                                     {40, 19, 8, true, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 10, 10, 10, 10, 10, 10, 10, 10, 18}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.count << " columns by " << k.width << (k.across ? " across" : "")
                                          << (k.from.empty() ? "" : " from partners"));
        const Solves s = perturbed_solves(k.n, k.count, 1e-3);
        const Eigen::MatrixXd second = s.R.transpose() * s.Cinv * s.R;  // r_i'C^-1 r_j
        ASSERT_GT(second.cwiseAbs().maxCoeff(), 1e-7);
        // The first-order entries e_i'x_j miss by about 1e-3.
        EXPECT_GT((s.X.topRows(k.count) - s.Cinv.topLeftCorner(k.count, k.count)).cwiseAbs().maxCoeff(), 1e-4);
        UnitColumnEstimates estimates(k.n, k.count, k.across, k.from);
        Eigen::MatrixXd got = Eigen::MatrixXd::Constant(k.count, k.count, std::nan(""));
        for (int j0 = 0; j0 < k.count; j0 += k.width) {
            const int w = std::min(k.width, k.count - j0);
            Eigen::MatrixXd V;
            ASSERT_TRUE(estimates.take(j0, s.X.middleCols(j0, w), s.R.middleCols(j0, w), V));
            const int first = k.across ? 0 : j0;
            ASSERT_EQ(V.rows(), j0 + w - first);
            ASSERT_EQ(V.cols(), w);
            got.block(first, j0, j0 + w - first, w) = V;
        }
        for (int j = 0; j < k.count; ++j)
            for (int i = 0; i <= j; ++i) {
                const bool same_block = i / k.width == j / k.width;
                if (!k.across && !same_block) {
                    EXPECT_TRUE(std::isnan(got(i, j))) << i << " " << j;
                    continue;
                }
                if (!same_block && !k.from.empty() && i < k.from[static_cast<std::size_t>(j)]) {
                    EXPECT_EQ(got(i, j), s.X(i, j)) << i << " " << j;
                    continue;
                }
                // Off by the second-order term only (and the float32 rounding of x_i).
                EXPECT_NEAR(got(i, j) + second(i, j), s.Cinv(i, j), 1e-9) << i << " " << j;
                // Each entry formed once: within a block the earlier column's solution serves.
                if (same_block) {
                    EXPECT_NEAR(got(i, j), s.X(j, i) + s.X.col(j).dot(s.R.col(i)), 1e-9);
                }
            }
    }
}

TEST(UnitColumnEstimates, RefusesBlocksOutOfOrderOrOfAnotherShape) {
    const int n = 12, count = 4;
    const Solves s = perturbed_solves(n, count, 1e-3);
    UnitColumnEstimates estimates(n, count, true);
    Eigen::MatrixXd V(1, 1);
    V(0, 0) = 5.0;
    EXPECT_FALSE(estimates.take(2, s.X.middleCols(2, 2), s.R.middleCols(2, 2), V));  // block 0 not taken yet
    EXPECT_FALSE(estimates.take(0, s.X.topRows(n - 1).leftCols(2), s.R.topRows(n - 1).leftCols(2), V));
    EXPECT_FALSE(estimates.take(0, s.X.leftCols(2), s.R.leftCols(1), V));
    EXPECT_EQ(V(0, 0), 5.0);
    ASSERT_TRUE(estimates.take(0, s.X.leftCols(3), s.R.leftCols(3), V));
    EXPECT_FALSE(estimates.take(3, s.X.middleCols(2, 2), s.R.middleCols(2, 2), V));  // beyond the count
}

TEST(UnitColumnEstimates, SameBytesOnAnyThreadCount) {
    // Long enough for the pieces to be shared out over the threads.
    const Eigen::Index n = 50000, count = 20, width = 8;
    const Eigen::MatrixXd X = fixtures::uniform_matrix(n, count, 73), R = 1e-3 * fixtures::uniform_matrix(n, count, 74);
    std::vector<Eigen::MatrixXd> runs;
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        UnitColumnEstimates estimates(n, count, true);
        Eigen::MatrixXd V, all(count, 0);
        for (Eigen::Index j0 = 0; j0 < count; j0 += width) {
            const Eigen::Index w = std::min(width, count - j0);
            ASSERT_TRUE(estimates.take(j0, X.middleCols(j0, w), R.middleCols(j0, w), V));
            all.conservativeResize(count, all.cols() + w);
            all.rightCols(w) = Eigen::MatrixXd::Zero(count, w);
            all.rightCols(w).topRows(V.rows()) = V;
        }
        runs.push_back(all);
    }
    omp_set_num_threads(2);
    EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
}  // namespace quennix
