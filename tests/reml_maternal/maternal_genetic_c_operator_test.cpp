// The matrix-free product with the maternal-genetic coefficient matrix against
// the assembled matrix, its block form against its column form, and the same
// numbers on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include "mme/repeat_mme_fixture.h"
#include "reml_maternal/maternal_genetic_mme_model.h"

namespace quennix {
namespace {

TEST(MaternalGeneticCOperator, BlockAndColumnProductsEqualTheAssembledMatrixOnAnyThreadCount) {
    // 24,000 animals with 0-2 records each, their dams spread over the population.
    testrepeat::ThreadedCase c = testrepeat::make_threaded_case(24000, 3, 7919);
    c.pack.maternal_genetic = true;
    c.pack.level_uses_A = true;
    const MaternalGeneticCovarianceParams at{0.7, 0.4, -0.2, 1.1, true};
    const SpMat assembled = assemble_C_maternal_genetic_corr(c.Ainv, c.pack, at);
    const int before = omp_get_max_threads();
    for (int float32 : {0, 1}) {
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.use_float32 = float32;
        ASSERT_TRUE(build_C_and_factorize_maternal_genetic_corr(c.Ainv, c.pack, at, C, false));
        ASSERT_TRUE(static_cast<bool>(C.C_block_matvec));
        Eigen::MatrixXd X(C.n, 5);
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            X.col(j) = Eigen::VectorXd::LinSpaced(C.n, -1.0 - static_cast<double>(j), 3.0 + 0.5 * j).array().sin();
        const Eigen::MatrixXd expected = assembled * X;
        Eigen::MatrixXd one, four, nested, columns(C.n, X.cols());
        omp_set_num_threads(1);
        C.C_block_matvec(X, one);
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            Eigen::VectorXd y;
            C.C_matvec(X.col(j), y);
            columns.col(j) = y;
        }
        omp_set_num_threads(2);
        Eigen::MatrixXd two;
        C.C_block_matvec(X, two);
        omp_set_num_threads(4);
        C.C_block_matvec(X, four);
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            C.C_block_matvec(X, nested);
        }
        omp_set_num_threads(before);
        const double tol = float32 ? 1e-6 : 1e-13;
        EXPECT_LT((one - expected).norm(), tol * expected.norm()) << "float32=" << float32;
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            EXPECT_LT((columns.col(j) - one.col(j)).norm(), 1e-15 * one.col(j).norm()) << "float32=" << float32;
        EXPECT_EQ(two, one) << "float32=" << float32;
        EXPECT_EQ(four, one) << "float32=" << float32;
        EXPECT_EQ(nested, one) << "float32=" << float32;

        // An input of the wrong length gives NaN, never a product of another size.
        Eigen::MatrixXd wrong;
        C.C_block_matvec(Eigen::MatrixXd::Ones(C.n - 1, 2), wrong);
        EXPECT_EQ(wrong.rows(), C.n);
        EXPECT_TRUE(wrong.array().isNaN().all());
    }
}

}  // namespace
}  // namespace quennix
