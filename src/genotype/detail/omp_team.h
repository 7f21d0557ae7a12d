#pragma once
// Team size of a parallel loop over `iterations` independent items that touch
// `elements` values in all: small loops run on one thread, since waking a team
// costs more than the work (and much more on a busy machine), and no loop asks
// for more threads than it has items. Results never depend on the team size.
#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "numerics/single_threaded_blas.h"

namespace quennix {

namespace detail {

// `max_threads` above 0 caps the team below the run's thread setting (the
// count a SingleThreadedBlas holder replaced, while one is alive).
inline int omp_team_for(std::int64_t elements, std::int64_t iterations, int max_threads = 0) {
    constexpr std::int64_t MIN_ELEMENTS = 16384;
    if (elements < MIN_ELEMENTS || iterations < 2) return 1;
    std::int64_t team = std::min<std::int64_t>(openmp_team_threads(), iterations);
    if (max_threads > 0) team = std::min<std::int64_t>(team, max_threads);
    return static_cast<int>(team);
}

}  // namespace detail

}  // namespace quennix
