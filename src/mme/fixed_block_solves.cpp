#include "mme/fixed_block_solves.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quennix {

namespace {

// Rows of one tile of the cross terms with the kept solutions: its float32
// rows are widened in a per-thread buffer and multiplied in double.
constexpr Eigen::Index FIXED_BLOCK_TILE_ROWS = 4096;
// Rows from which the tiles are spread over the threads.
constexpr Eigen::Index FIXED_BLOCK_PARALLEL_ROWS = 65536;

// cross(i, c) = kept(:, i)' R(:, c) for the first `columns` kept solutions,
// summed tile by tile in row order (the same sums on any thread count).
void kept_times_residuals(const Eigen::MatrixXf& kept, Eigen::Index columns, const Eigen::MatrixXd& R,
                          Eigen::Ref<Eigen::MatrixXd> cross) {
    const Eigen::Index m = R.rows(), w = R.cols();
    const Eigen::Index tiles = (m + FIXED_BLOCK_TILE_ROWS - 1) / FIXED_BLOCK_TILE_ROWS;
    std::vector<Eigen::MatrixXd> partial(static_cast<std::size_t>(tiles));
#pragma omp parallel if (m >= FIXED_BLOCK_PARALLEL_ROWS && !omp_in_parallel())
    {
        Eigen::MatrixXd widened;
#pragma omp for schedule(static)
        for (Eigen::Index t = 0; t < tiles; ++t) {
            const Eigen::Index r0 = t * FIXED_BLOCK_TILE_ROWS, len = std::min(FIXED_BLOCK_TILE_ROWS, m - r0);
            widened = kept.block(r0, 0, len, columns).cast<double>();
            partial[static_cast<std::size_t>(t)].noalias() = widened.transpose() * R.middleRows(r0, len);
        }
    }
    cross.setZero();
    for (const Eigen::MatrixXd& part : partial) cross += part;
    (void)w;
}

// Columns of the last block, whose solutions are not kept.
int last_block_width(int p, int per_block) { return p - per_block * ((p - 1) / per_block); }

}  // namespace

double fixed_block_solve_tolerance(double pcg_tol) {
    return pcg_tol > 0.0 && pcg_tol < 1.0 ? std::pow(pcg_tol, 2.0 / 3.0) : pcg_tol;
}

bool fixed_block_solutions_fit(std::int64_t m, std::int64_t p, int per_block) {
    if (p <= 0 || per_block < 1) return false;
    const std::int64_t kept = p - last_block_width(static_cast<int>(p), per_block);
    return 4.0 * static_cast<double>(m) * static_cast<double>(kept) <= FIXED_BLOCK_KEPT_SOLUTIONS_BYTES;
}

bool fixed_block_second_order(const CSolver& C, int p, int per_block, double scale, Eigen::MatrixXd& V) {
    V.resize(0, 0);
    const int m = C.n;
    if (!C.ok || C.backend != MME_BACKEND_PCG || p <= 0 || p > m || per_block < 1) return false;
    const double tol = fixed_block_solve_tolerance(C.pcg_tol);
    Eigen::MatrixXd block = Eigen::MatrixXd::Zero(p, p);
    // Solutions of the blocks before the last, for the cross terms of later ones.
    Eigen::MatrixXf kept(m, p - last_block_width(p, per_block));
    Eigen::MatrixXd E, X, R, cross;
    for (int j0 = 0; j0 < p; j0 += per_block) {
        const int w = std::min(per_block, p - j0);
        E.setZero(m, w);
        for (int c = 0; c < w; ++c) E(j0 + c, c) = 1.0;
        X.resize(0, 0);
        if (!C.solve(E, tol, X, R)) return false;
        // cross(i, c) = x_i' r_(j0 + c): the earlier columns, then the block's own.
        cross.resize(j0 + w, w);
        if (j0 > 0) kept_times_residuals(kept, j0, R, cross.topRows(j0));
        cross.bottomRows(w).noalias() = X.transpose() * R;
        for (int c = 0; c < w; ++c) {
            const int j = j0 + c;
            for (int i = 0; i <= j; ++i) block(i, j) = block(j, i) = (X(i, c) + cross(i, c)) * scale;
        }
        if (j0 + w < p) kept.middleCols(j0, w) = X.cast<float>();
    }
    if (!block.allFinite()) return false;
    V = std::move(block);
    return true;
}

}  // namespace quennix
