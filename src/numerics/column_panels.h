#pragma once
// Triangular solves with many right-hand sides in fixed panels of columns, one
// single-threaded BLAS call per panel on the OpenMP threads. A multi-threaded
// BLAS solve splits the columns by the thread count, and OpenBLAS's AVX2
// kernels round a column by its place in that split: fixed panels give every
// column the same bytes on any thread count.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "numerics/single_threaded_blas.h"

namespace quennix {

// Narrow enough that a few dozen columns still spread over the threads, wide
// enough that each panel reads the factor for a GEMM-sized block of columns.
constexpr std::int64_t SOLVE_PANEL_COLUMNS = 32;

// solve(first, count) -> whether it succeeded, for the panels of `cols`
// columns; true when every panel's did. Call outside OpenMP parallel regions
// (inside one, a single call does them all).
template <typename Solve>
bool solve_in_column_panels(std::int64_t cols, const Solve& solve) {
    if (cols <= 0) return true;
    const SingleThreadedBlas single;
    const std::int64_t panels = (cols + SOLVE_PANEL_COLUMNS - 1) / SOLVE_PANEL_COLUMNS;
    std::atomic<bool> failed{false};
#pragma omp parallel for schedule(dynamic, 1) num_threads(openmp_team_threads()) if (panels > 1 && !omp_in_parallel())
    for (std::int64_t q = 0; q < panels; ++q) {
        const std::int64_t first = q * SOLVE_PANEL_COLUMNS;
        if (!solve(first, std::min(SOLVE_PANEL_COLUMNS, cols - first))) failed = true;
    }
    return !failed;
}

}  // namespace quennix
