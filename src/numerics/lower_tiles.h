#pragma once
// Visits every pair (i, j) with i >= j of an n x n column-major matrix in square
// tiles, so that code touching both (i, j) and (j, i) reads the transposed side
// from cache instead of striding across the whole matrix. Tile columns are
// spread over the OpenMP threads when n exceeds `threaded_from`; each pair is
// visited exactly once, by one thread, so `visit` may write (i, j) and (j, i)
// without synchronisation. Call outside OpenMP parallel regions.
#include <algorithm>
#include <cstdint>

#include "numerics/single_threaded_blas.h"

namespace quennix {

template <typename Visit>
void for_lower_pairs_in_tiles(std::int64_t n, Visit visit, std::int64_t threaded_from = 256) {
    constexpr std::int64_t TILE = 64;
    const std::int64_t tiles = (n + TILE - 1) / TILE;
#pragma omp parallel for schedule(dynamic, 1) num_threads(openmp_team_threads()) if (n > threaded_from)
    for (std::int64_t jt = 0; jt < tiles; ++jt) {
        const std::int64_t j0 = jt * TILE, j1 = std::min(n, j0 + TILE);
        for (std::int64_t i0 = j0; i0 < n; i0 += TILE) {
            const std::int64_t i1 = std::min(n, i0 + TILE);
            for (std::int64_t j = j0; j < j1; ++j)
                for (std::int64_t i = std::max(i0, j); i < i1; ++i) visit(i, j);
        }
    }
}

}  // namespace quennix
