// The kernel accumulation C += A A' of the genomic kernels two ways, on the same
// panel: one ssyrk over the whole matrix on `threads` BLAS threads (fast, but the
// rounding moves with the thread count), and the fixed tile grid with one
// single-threaded BLAS call per tile on `threads` OpenMP threads (the same bytes
// for any thread count). Prints the seconds and GFLOP/s of both and the tiled
// time relative to the single call.
// Usage: tiled_rank_update_bench [n] [k] [threads ...]
//   k defaults to the kinship mode's automatic block size for 50,000 variants.
#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "genotype/genomic_kernel.h"
#include "numerics/tiled_rank_update.h"

namespace {

double seconds_of(const std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 8000;
    const std::int64_t k = argc > 2 ? std::atoll(argv[2]) : quennix::detail::automatic_block_size(n, 50000);
    std::vector<int> thread_counts;
    for (int a = 3; a < argc; ++a) thread_counts.push_back(std::atoi(argv[a]));
    if (thread_counts.empty()) thread_counts = {1, 2, 4, 8};
    if (n < 64 || k < 1) {
        std::fprintf(stderr, "usage: tiled_rank_update_bench [n>=64] [k>=1] [threads ...]\n");
        return 1;
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> A(static_cast<std::size_t>(n * k)), C(static_cast<std::size_t>(n * n), 0.0f);
    for (float& x : A) x = u(rng);
    const double flops = static_cast<double>(n) * static_cast<double>(n + 1) * static_cast<double>(k);
    const int reps = 3;

    std::printf("C += A A' (lower), n = %lld, k = %lld, tile = %lld, best of %d\n", static_cast<long long>(n),
                static_cast<long long>(k), static_cast<long long>(quennix::rank_update_tile(n)), reps);
    std::printf("%-8s %-12s %-10s %-12s %-10s %-8s\n", "threads", "ssyrk_s", "ssyrk_GF", "tiled_s", "tiled_GF",
                "tiled/ssyrk");
    for (const int t : thread_counts) {
        double whole = 1e300, tiled = 1e300;
        for (int rep = 0; rep <= reps; ++rep) {  // the first round warms the thread pools up
            openblas_set_num_threads(t);
            auto t0 = std::chrono::steady_clock::now();
            cblas_ssyrk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(n), static_cast<int>(k), 1.0f,
                        A.data(), static_cast<int>(n), 1.0f, C.data(), static_cast<int>(n));
            if (rep > 0) whole = std::min(whole, seconds_of(t0));
            openblas_set_num_threads(1);
            t0 = std::chrono::steady_clock::now();
            quennix::tiled_rank_update_lower(C.data(), A.data(), n, k, false, t, 1);
            if (rep > 0) tiled = std::min(tiled, seconds_of(t0));
        }
        std::printf("%-8d %-12.3f %-10.1f %-12.3f %-10.1f %-8.3f\n", t, whole, flops / whole / 1e9, tiled,
                    flops / tiled / 1e9, tiled / whole);
    }
    return 0;
}
