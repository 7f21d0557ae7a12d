#include "numerics/tiled_rank_update.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstring>

namespace quennix {

namespace {

// Restores the BLAS thread count a test changed.
class BlasThreads {
public:
    explicit BlasThreads(int threads) : previous_(openblas_get_num_threads()) { openblas_set_num_threads(threads); }
    ~BlasThreads() { openblas_set_num_threads(previous_); }

private:
    int previous_;
};

Eigen::MatrixXf update(const Eigen::MatrixXf& start, const Eigen::MatrixXf& A, bool by_gemm, int threads,
                       int blas_threads) {
    Eigen::MatrixXf C = start;
    tiled_rank_update_lower(C.data(), A.data(), A.rows(), A.cols(), by_gemm, threads, blas_threads);
    return C;
}

TEST(TiledRankUpdate, TileSideFollowsTheSizeAlone) {
    EXPECT_EQ(rank_update_tile(1), 128);
    EXPECT_EQ(rank_update_tile(1500), 192);
    EXPECT_EQ(rank_update_tile(2048), 256);
    EXPECT_EQ(rank_update_tile(100000), 512);
}

// Lower triangle against the textbook product in double precision; one tile, a
// ragged grid and several tiles, with ssyrk and sgemm on the diagonal.
TEST(TiledRankUpdate, LowerTriangleIsTheProduct) {
    for (const Eigen::Index n : {5, 130, 300}) {
        const Eigen::MatrixXf A = Eigen::MatrixXf::Random(n, 37);
        const Eigen::MatrixXf start = Eigen::MatrixXf::Random(n, n);
        const Eigen::MatrixXd expected = start.cast<double>() + A.cast<double>() * A.cast<double>().transpose();
        for (const int blas : {1, 2}) {
            const BlasThreads setting(blas);
            for (const bool by_gemm : {false, true}) {
                const Eigen::MatrixXf C = update(start, A, by_gemm, 3, blas);
                for (Eigen::Index j = 0; j < n; ++j)
                    for (Eigen::Index i = j; i < n; ++i)
                        ASSERT_NEAR(C(i, j), expected(i, j), 1e-4 * (1.0 + std::abs(expected(i, j))))
                            << "n " << n << " (" << i << ", " << j << ")";
                // Upper entries outside the diagonal tiles are the caller's.
                if (by_gemm || blas != 1) continue;
                EXPECT_EQ(C(0, n - 1), start(0, n - 1)) << n;
            }
        }
    }
}

// On a single-threaded BLAS the bytes do not depend on the OpenMP team.
TEST(TiledRankUpdate, SameBytesForAnyTeam) {
    const BlasThreads setting(1);
    const Eigen::MatrixXf A = Eigen::MatrixXf::Random(700, 300);
    const Eigen::MatrixXf start = Eigen::MatrixXf::Zero(700, 700);
    for (const bool by_gemm : {false, true}) {
        const Eigen::MatrixXf one = update(start, A, by_gemm, 1, 1);
        for (const int team : {2, 5, 8}) {
            const Eigen::MatrixXf other = update(start, A, by_gemm, team, 1);
            EXPECT_EQ(std::memcmp(one.data(), other.data(), sizeof(float) * one.size()), 0) << team;
        }
    }
}

}  // namespace

}  // namespace quennix
