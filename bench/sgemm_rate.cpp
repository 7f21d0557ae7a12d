// Measures the machine's single-precision GEMM rate through OpenBLAS: the
// yardstick against which the kinship accumulation's GFLOP/s is read.
// Usage: sgemm_rate [threads] [size]   (prints "sgemm_gflops <value>")
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const int n = argc > 2 ? std::atoi(argv[2]) : 4096;
    if (threads < 1 || n < 64) {
        std::fprintf(stderr, "usage: sgemm_rate [threads>=1] [size>=64]\n");
        return 1;
    }
    openblas_set_num_threads(threads);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::vector<float> a(cells), b(cells), c(cells, 0.0f);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    double best = 0.0;
    for (int rep = 0; rep < 4; ++rep) {  // the first call warms up the thread pool
        const auto t0 = std::chrono::steady_clock::now();
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 1.0f, c.data(),
                    n);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rep > 0) best = std::max(best, 2.0 * n * static_cast<double>(n) * n / s / 1e9);
    }
    std::printf("sgemm_gflops %.1f\n", best);
    return 0;
}
