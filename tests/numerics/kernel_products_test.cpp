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

// The result is cut into fixed tiles, one single-threaded BLAS call each: the
// same bytes for any OpenMP team and whatever BLAS thread count was set before
// (which comes back afterwards), and the double product of the float-rounded
// inputs to float rounding. A block of 24 columns on 600 rows makes three row
// tiles, the last a short one, here on a view whose leading dimension exceeds its
// rows; a single column on 2,800 rows is summed over eleven column blocks. Both
// are large enough to run on more than one thread.
TEST(KernelProducts, TiledProductsHaveTheSameBytesForAnyThreadCount) {
    struct Case {
        Eigen::Index rows, stored_rows, columns;
    };
    const int saved_omp = omp_get_max_threads(), saved_blas = openblas_get_num_threads();
    for (const Case& c : {Case{600, 700, 24}, Case{2800, 2800, 1}}) {
        const Eigen::MatrixXf stored = fixtures::uniform_matrix(c.stored_rows, c.stored_rows, 51).cast<float>();
        const Eigen::Ref<const Eigen::MatrixXf> Kf = stored.topLeftCorner(c.rows, c.rows);
        const Eigen::MatrixXd Kd = Kf.cast<double>();
        const Eigen::MatrixXd X = fixtures::uniform_matrix(c.rows, c.columns, 52);
        const Eigen::MatrixXd ref = Kd * X.cast<float>().cast<double>();
        const double scale = (Kd.cwiseAbs() * X.cwiseAbs()).maxCoeff();

        std::vector<std::pair<Eigen::MatrixXd, Eigen::MatrixXd>> runs;  // float K, double K
        for (const int threads : {1, 2, 3}) {
            omp_set_num_threads(threads);
            openblas_set_num_threads(4 - threads);
            Eigen::MatrixXd from_float, from_double;
            if (c.columns == 1) {
                Eigen::VectorXd y;
                dense_kernel_matvec(Kf, X.col(0), y);
                from_float = y;
                dense_kernel_matvec(Kd, X.col(0), y);
                from_double = y;
            } else {
                dense_kernel_matmat(Kf, X, from_float);
                dense_kernel_matmat(Kd, X, from_double);
            }
            EXPECT_EQ(openblas_get_num_threads(), 4 - threads);
            runs.emplace_back(from_float, from_double);
        }
        omp_set_num_threads(saved_omp);
        openblas_set_num_threads(saved_blas);

        const auto same_bytes = [](const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
        };
        for (std::size_t t = 1; t < runs.size(); ++t) {
            EXPECT_TRUE(same_bytes(runs[t].first, runs[0].first)) << c.rows << " rows, float, " << t + 1 << " threads";
            EXPECT_TRUE(same_bytes(runs[t].second, runs[0].second)) << c.rows << " rows, double, " << t + 1
                                                                    << " threads";
        }
        EXPECT_LT((runs[0].first - ref).cwiseAbs().maxCoeff(), 1e-6 * scale) << c.rows;
        EXPECT_LT((runs[0].second - Kd * X).cwiseAbs().maxCoeff(), 1e-14 * scale) << c.rows;
    }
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
