#include "numerics/kernel_products.h"

#include <gtest/gtest.h>
#include <cblas.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dense_fixtures.h"

namespace quennix {

namespace {

TEST(KernelProducts, FloatKernelRoundsRightHandSide) {
    Eigen::MatrixXf Kf(1, 1);
    Kf << 1.0f;
    Eigen::MatrixXd Kd(1, 1);
    Kd << 1.0;
    Eigen::VectorXd x(1), y;
    x << 0.1;
    dense_kernel_matvec(Kf, x, y);
    EXPECT_EQ(y[0], 0.10000000149011612);
    dense_kernel_matvec(Kd, x, y);
    EXPECT_EQ(y[0], 0.1);

    x << 1e39;  // beyond float range
    dense_kernel_matvec(Kf, x, y);
    EXPECT_TRUE(std::isinf(y[0]));
}

TEST(KernelProducts, AgreeWithDoubleProductToSinglePrecision) {
    const Eigen::MatrixXd Kd = fixtures::spd_matrix(40, 31);
    const Eigen::MatrixXf Kf = Kd.cast<float>();
    const Eigen::MatrixXd X = fixtures::uniform_matrix(40, 5, 32);
    // Reference: the float-rounded inputs multiplied exactly enough in double.
    const Eigen::MatrixXd ref = Kf.cast<double>() * X.cast<float>().cast<double>();

    Eigen::MatrixXd Y;
    dense_kernel_matmat(Kf, X, Y);
    ASSERT_EQ(Y.rows(), 40);
    ASSERT_EQ(Y.cols(), 5);
    EXPECT_LT((Y - ref).cwiseAbs().maxCoeff(), 1e-5);

    Eigen::VectorXd y(3);  // wrong size on entry: resized
    dense_kernel_matvec(Kf, X.col(2), y);
    EXPECT_LT((y - ref.col(2)).cwiseAbs().maxCoeff(), 1e-5);

    dense_kernel_matvec(Kd, X.col(2), y);
    EXPECT_LT((y - Kd * X.col(2)).norm(), 1e-13);
    dense_kernel_matmat(Kd, X, Y);
    EXPECT_LT((Y - Kd * X).norm(), 1e-13);
    // In place: Y = K Y.
    Eigen::MatrixXd Z = X;
    dense_kernel_matmat(Kd, Z, Z);
    EXPECT_LT((Z - Kd * X).norm(), 1e-13);
}

TEST(KernelProducts, OneColumnMatmatEqualsMatvec) {
    const Eigen::MatrixXf Kf = fixtures::spd_matrix(33, 41).cast<float>();
    const Eigen::MatrixXd X = fixtures::uniform_matrix(33, 1, 42);
    Eigen::MatrixXd Y;
    Eigen::VectorXd y;
    dense_kernel_matmat(Kf, X, Y);
    dense_kernel_matvec(Kf, X.col(0), y);
    EXPECT_EQ(Eigen::VectorXd(Y.col(0)), y);
}

// The rows are cut into fixed tiles, one single-threaded BLAS call each: the same
// bytes for any OpenMP team and whatever BLAS thread count was set before (which
// comes back afterwards), and the double product of the float-rounded inputs to
// float rounding. 600 rows make three tiles, the last a short one; a view with a
// leading dimension beyond its rows as well.
TEST(KernelProducts, TiledProductsHaveTheSameBytesForAnyThreadCount) {
    const Eigen::MatrixXf Kbig = fixtures::spd_matrix(700, 51).cast<float>();
    const Eigen::Ref<const Eigen::MatrixXf> Kf = Kbig.topLeftCorner(600, 600);
    const Eigen::MatrixXd Kd = Kbig.topLeftCorner(600, 600).cast<double>();
    const Eigen::MatrixXd X = fixtures::uniform_matrix(600, 24, 52);
    const Eigen::MatrixXd ref = Kd * X.cast<float>().cast<double>();
    const double scale = ref.cwiseAbs().maxCoeff();

    const int saved_omp = omp_get_max_threads(), saved_blas = openblas_get_num_threads();
    struct Products {
        Eigen::MatrixXd float_block, double_block;
        Eigen::VectorXd float_vector, double_vector;
    };
    std::vector<Products> runs;
    for (const int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        openblas_set_num_threads(4 - threads);
        Products p;
        dense_kernel_matmat(Kf, X, p.float_block);
        dense_kernel_matvec(Kf, X.col(3), p.float_vector);
        dense_kernel_matmat(Kd, X, p.double_block);
        dense_kernel_matvec(Kd, X.col(3), p.double_vector);
        EXPECT_EQ(openblas_get_num_threads(), 4 - threads);
        runs.push_back(p);
    }
    omp_set_num_threads(saved_omp);
    openblas_set_num_threads(saved_blas);

    const auto same_bytes = [](const auto& a, const auto& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
    };
    for (std::size_t t = 1; t < runs.size(); ++t) {
        EXPECT_TRUE(same_bytes(runs[t].float_block, runs[0].float_block)) << t + 1 << " threads";
        EXPECT_TRUE(same_bytes(runs[t].float_vector, runs[0].float_vector)) << t + 1 << " threads";
        EXPECT_TRUE(same_bytes(runs[t].double_block, runs[0].double_block)) << t + 1 << " threads";
        EXPECT_TRUE(same_bytes(runs[t].double_vector, runs[0].double_vector)) << t + 1 << " threads";
    }
    EXPECT_LT((runs[0].float_block - ref).cwiseAbs().maxCoeff(), 1e-5 * scale);
    EXPECT_LT((runs[0].float_vector - ref.col(3)).cwiseAbs().maxCoeff(), 1e-5 * scale);
    EXPECT_LT((runs[0].double_block - Kd * X).cwiseAbs().maxCoeff(), 1e-13 * scale);
    EXPECT_LT((runs[0].double_vector - Kd * X.col(3)).cwiseAbs().maxCoeff(), 1e-13 * scale);
}

TEST(KernelProducts, DiagonalAndEmptyShapes) {
    Eigen::MatrixXf K(3, 2);
    K << 1, 2, 3, 4, 5, 6;
    const Eigen::VectorXd d = dense_kernel_diag_double(K);
    ASSERT_EQ(d.size(), 2);
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 4.0);

    const Eigen::MatrixXf E(0, 0);
    Eigen::VectorXd y(5);
    Eigen::MatrixXd Y(2, 2);
    dense_kernel_matvec(E, Eigen::VectorXd(0), y);
    dense_kernel_matmat(E, Eigen::MatrixXd(0, 3), Y);
    EXPECT_EQ(y.size(), 0);
    EXPECT_EQ(Y.rows(), 0);
    EXPECT_EQ(Y.cols(), 3);
    EXPECT_EQ(dense_kernel_diag_double(E).size(), 0);
}

}  // namespace

}  // namespace quennix
