#include "numerics/work_blocks.h"

#include <gtest/gtest.h>

#include <vector>

namespace quennix {

namespace {

// The work storage of the iterative solves is reused, not allocated anew,
// while it is large enough: a block of the same shape and a vector that
// shrinks keep their storage; growing gives storage of the new size.
TEST(WorkBlocks, SameShapeOrShrinkingKeepsTheStorageAndGrowingResizes) {
    Eigen::MatrixXd M;
    resize_work_block(M, 3000, 500);  // 12 MB: above the huge-page advice floor
    ASSERT_EQ(M.rows(), 3000);
    ASSERT_EQ(M.cols(), 500);
    M.setConstant(2.5);
    const double* first = M.data();
    resize_work_block(M, 3000, 500);
    EXPECT_EQ(M.data(), first);
    EXPECT_EQ(M(2999, 499), 2.5);
    resize_work_block(M, 10, 3);
    EXPECT_EQ(M.rows(), 10);
    EXPECT_EQ(M.cols(), 3);

    std::vector<float> v;
    resize_work_vector(v, std::size_t{3} << 20);  // 12 MB
    ASSERT_EQ(v.size(), std::size_t{3} << 20);
    EXPECT_EQ(v.back(), 0.0f);
    const float* storage = v.data();
    resize_work_vector(v, 1000);
    EXPECT_EQ(v.size(), 1000u);
    EXPECT_EQ(v.data(), storage);
    resize_work_vector(v, std::size_t{3} << 20);
    EXPECT_EQ(v.data(), storage);
    resize_work_vector(v, std::size_t{4} << 20);
    EXPECT_EQ(v.size(), std::size_t{4} << 20);
    EXPECT_EQ(v[123], 0.0f);
}

}  // namespace

}  // namespace quennix
