#pragma once
// Cache-blocked walk over the strict lower triangle of an n x n column-major matrix,
// for passes that pair K(i,j) with K(j,i) (mirroring, symmetry tests): within one
// tile both the column and the row accesses stay in cache.
#include <Eigen/Core>
#include <algorithm>

#include "numerics/single_threaded_blas.h"

namespace quennix {

namespace detail {

constexpr Eigen::Index kLowerTile = 64;

// Calls tile(i0, i1, j0, j1) once for every tile [i0,i1) x [j0,j1) with i0 >= j0 that
// holds part of the strict lower triangle (on the diagonal tile the caller keeps to
// i > j), in parallel over tile columns, and returns the sum of the results. Two
// tiles never share an element, so `tile` needs no lock when it writes only the
// elements (i,j) and (j,i) of its own tile.
template <typename TileFn>
double sum_over_lower_tiles(Eigen::Index n, TileFn tile) {
    const Eigen::Index tiles = (n + kLowerTile - 1) / kLowerTile;
    double total = 0.0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : total) num_threads(openmp_team_threads()) if (tiles > 2)
    for (Eigen::Index jt = 0; jt < tiles; ++jt) {
        const Eigen::Index j0 = jt * kLowerTile, j1 = std::min(n, j0 + kLowerTile);
        for (Eigen::Index i0 = j0; i0 < n; i0 += kLowerTile) total += tile(i0, std::min(n, i0 + kLowerTile), j0, j1);
    }
    return total;
}

}  // namespace detail

}  // namespace quennix
