#include "reml_multi/pcg_slq_operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "multi_fixtures.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

TEST(MultiKernelCovariance, BlockProductEqualsTheDenseCovariance) {
    const int n = 40;
    const std::vector<Eigen::MatrixXd> kernels = {family_kernel(n, 4, 60, 1), group_kernel(n, 5)};
    std::vector<Eigen::MatrixXf> float_kernels;
    for (const auto& K : kernels) float_kernels.push_back(K.cast<float>());
    const Eigen::MatrixXd B = Eigen::MatrixXd::Random(n, 3);
    struct Case {
        Eigen::VectorXd sigma;
        const char* what;
    };
    const Case cases[] = {{vec({1.5, 0.7, 2.0}), "all components"}, {vec({1.5, 0.7, 0.0}), "no residual"}};
    for (const auto& c : cases) {
        const Eigen::MatrixXd want = reference::dense_V(kernels, c.sigma) * B;
        Eigen::MatrixXd got;
        MultiKernelCovariance<Eigen::MatrixXd>(kernels, c.sigma).apply(B, got);
        EXPECT_LT((got - want).norm(), 1e-12 * want.norm()) << c.what;
        // Single-precision kernels: the block is rounded for the products only.
        MultiKernelCovariance<Eigen::MatrixXf>(float_kernels, c.sigma).block_operator()(B, got);
        // The looser bound leaves room for float rounding. got still holds the double product
        // here, so the operator must overwrite its output: adding to it would give about twice
        // want.
        EXPECT_LT((got - want).norm(), 1e-6 * want.norm()) << c.what;
    }
    // One kernel: the residual sits at position 1.
    const std::vector<Eigen::MatrixXd> one = {kernels[0]};
    const Eigen::VectorXd sigma = vec({2.0, 0.5});
    Eigen::MatrixXd got;
    MultiKernelCovariance<Eigen::MatrixXd>(one, sigma).apply(B, got);
    EXPECT_LT((got - (2.0 * kernels[0] * B + 0.5 * B)).norm(), 1e-12 * got.norm());
}

TEST(MultiKernelCovariance, JacobiDiagonalIsFlooredAndPreconditionerDivides) {
    Eigen::MatrixXd K1 = Eigen::MatrixXd::Zero(3, 3), K2 = Eigen::MatrixXd::Zero(3, 3);
    K1.diagonal() << 1.0, 0.0, 2.0;
    K2.diagonal() << 0.5, 0.0, std::numeric_limits<double>::quiet_NaN();
    const std::vector<Eigen::MatrixXd> kernels = {K1, K2};
    // A zero residual variance keeps the second diagonal entry at exactly 0, so that the floor
    // shows.
    const Eigen::VectorXd sigma = vec({2.0, 4.0, 0.0});
    const Eigen::VectorXd d = MultiKernelCovariance<Eigen::MatrixXd>(kernels, sigma).jacobi_diagonal();
    // 2 * 1 + 4 * 0.5 + 0 = 4.
    EXPECT_DOUBLE_EQ(d[0], 4.0);
    EXPECT_DOUBLE_EQ(d[1], 1e-12);
    // The floor must let NaN through rather than turn it into 1e-12.
    EXPECT_TRUE(std::isnan(d[2]));

    const Eigen::VectorXd finite = vec({4.0, 0.5, 2.0});
    Eigen::MatrixXd R(3, 2), Y;
    R << 8, 1, 1, 2, 3, 4;
    // Row i is divided by finite[i], as in 8 / 4 = 2 and 1 / 4 = 0.25. The divisors are powers of
    // two, so exact equality holds.
    make_jacobi_block_preconditioner(finite)(R, Y);
    Eigen::MatrixXd want(3, 2);
    want << 2, 0.25, 2, 4, 1.5, 2;
    EXPECT_EQ(Y, want);
}

}  // namespace

}  // namespace quennix
