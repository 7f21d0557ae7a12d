/*
 * Adds A A' to the lower triangle of C, either in one BLAS call or tile by tile. A multithreaded
 * BLAS gets the whole product; otherwise the lower tiles of a grid fixed by n are listed and
 * shared out among OpenMP threads. Tiles cover disjoint parts of C and only read A, so the threads
 * need no locking.
 */
#include "numerics/tiled_rank_update.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <vector>

namespace quennix {

std::int64_t rank_update_tile(std::int64_t n) {
    // Rounds n / 8 up to a multiple of 64 before clamping: n = 2000 gives 250, then 256; n = 500
    // gives 64, raised to 128.
    std::int64_t tile = (n / 8 + 63) / 64 * 64;
    return std::clamp<std::int64_t>(tile, 128, 512);
}

void tiled_rank_update_lower(float* C, const float* A, std::int64_t n, std::int64_t k, bool by_gemm,
                             int threads, int blas_threads) {
    if (n <= 0 || k <= 0) return;
    const int ld = static_cast<int>(n);
    const int depth = static_cast<int>(k);
    // Concurrent calls are safe and independent only on a single-threaded BLAS.
    if (blas_threads > 1) {
        if (by_gemm)
            cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, ld, ld, depth, 1.0f, A, ld, A, ld, 1.0f, C, ld);
        else
            cblas_ssyrk(CblasColMajor, CblasLower, CblasNoTrans, ld, depth, 1.0f, A, ld, 1.0f, C, ld);
        return;
    }
    const std::int64_t tile = rank_update_tile(n);
    // Rounded up, so the last tile may be short: n = 2000 with tiles of 256 makes 8 per side, the
    // last 208 wide, and 36 tiles in the lower triangle.
    const std::int64_t grid = (n + tile - 1) / tile;
    // Tiles column by column, the diagonal one first: the larger products of a
    // tile column start before its short tail.
    std::vector<std::pair<std::int64_t, std::int64_t>> tiles;
    tiles.reserve(static_cast<std::size_t>(grid * (grid + 1) / 2));
    for (std::int64_t jb = 0; jb < grid; ++jb)
        for (std::int64_t ib = jb; ib < grid; ++ib) tiles.emplace_back(ib, jb);

    const int team = std::max(1, std::min<int>(threads, static_cast<int>(tiles.size())));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::int64_t i0 = tiles[t].first * tile, j0 = tiles[t].second * tile;
        const int rows = static_cast<int>(std::min(tile, n - i0));
        const int cols = static_cast<int>(std::min(tile, n - j0));
        // Tile (i0, j0) receives rows i0 onward of A times the transpose of rows j0 onward; ld
        // stays n because the tiles are windows into the full arrays.
        float* out = C + j0 * n + i0;
        if (i0 == j0 && !by_gemm) {
            cblas_ssyrk(CblasColMajor, CblasLower, CblasNoTrans, rows, depth, 1.0f, A + i0, ld, 1.0f, out, ld);
        } else {
            cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, rows, cols, depth, 1.0f, A + i0, ld, A + j0, ld,
                        1.0f, out, ld);
        }
    }
}

}  // namespace quennix
