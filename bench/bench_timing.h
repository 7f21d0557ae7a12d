#pragma once
// Wall time and peak resident memory, for the benchmark programs' figures.
#include <sys/resource.h>

#include <chrono>

namespace quennix {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double peak_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

}  // namespace quennix
