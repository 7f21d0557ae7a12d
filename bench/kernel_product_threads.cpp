// The float-kernel products as the dense models run them (fixed tiles, one
// single-threaded BLAS call each, on the OpenMP threads) against one OpenBLAS
// call over the whole kernel on the same number of BLAS threads, as they ran
// before: faster or slower by the figures printed, and with bytes that change
// with the thread count.
//
// Usage: kernel_product_threads [n=20000] [threads=2,8] [columns=1,32,64,160]
// Prints, per product shape and thread count, the best of a few runs of each
// form, their ratio, and whether the tiled result has the same bytes as on the
// first thread count (and the one-call result the same as its own first).
#include <cblas.h>
#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "numerics/kernel_products.h"

using namespace quennix;

namespace {

std::vector<int> int_list(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// A symmetric float matrix of pseudo-random entries in [-0.5, 0.5) with 1 on
// the diagonal; the products do not care about its values.
Eigen::MatrixXf bench_kernel(Eigen::Index n) {
    Eigen::MatrixXf K(n, n);
#pragma omp parallel for schedule(static)
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j; i < n; ++i) {
            std::uint64_t h = static_cast<std::uint64_t>(i) * 6364136223846793005ULL + static_cast<std::uint64_t>(j);
            h ^= h >> 29;
            h *= 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 32;
            const float v = i == j ? 1.0f : static_cast<float>(h >> 40) / 16777216.0f - 0.5f;
            K(i, j) = v;
            K(j, i) = v;
        }
    return K;
}

template <typename Body>
double best_seconds(int runs, Body body) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

bool same_bytes(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// The product as one OpenBLAS call on the BLAS threads set, with the same
// rounding of X to float and widening of the result as dense_kernel_matmat.
void one_call_product(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) {
    const int n = static_cast<int>(K.rows()), cols = static_cast<int>(X.cols());
    const Eigen::MatrixXf Xf = X.cast<float>();
    Eigen::MatrixXf Yf = Eigen::MatrixXf::Zero(n, cols);
    if (cols == 1)
        cblas_sgemv(CblasColMajor, CblasNoTrans, n, n, 1.0f, K.data(), n, Xf.data(), 1, 0.0f, Yf.data(), 1);
    else
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, cols, n, 1.0f, K.data(), n, Xf.data(), n, 0.0f,
                    Yf.data(), n);
    Y = Yf.cast<double>();
}

}  // namespace

int main(int argc, char** argv) {
    const Eigen::Index n = argc > 1 ? std::atol(argv[1]) : 20000;
    const std::vector<int> thread_counts = int_list(argc > 2 ? argv[2] : "2,8");
    const std::vector<int> column_counts = int_list(argc > 3 ? argv[3] : "1,32,64,160");
    omp_set_num_threads(*std::max_element(thread_counts.begin(), thread_counts.end()));
    const Eigen::MatrixXf K = bench_kernel(n);
    std::printf("n = %ld, float kernel %.2f GB\n", static_cast<long>(n), 4.0 * n * n / 1e9);
    std::printf("%8s %8s %14s %14s %8s %12s %12s\n", "columns", "threads", "one call (s)", "tiled (s)", "ratio",
                "tiled same", "one-call same");
    for (const int cols : column_counts) {
        const Eigen::MatrixXd X = Eigen::MatrixXd::Random(n, cols);
        const int runs = cols == 1 ? 7 : 3;
        Eigen::MatrixXd first_tiled;
        Eigen::MatrixXd first_call;
        for (const int threads : thread_counts) {
            omp_set_num_threads(threads);
            openblas_set_num_threads(threads);
            Eigen::MatrixXd tiled;
            // OpenBLAS's own threads spin for a while after a multithreaded call
            // and would compete with the OpenMP team: let them go to sleep first.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double tiled_time = best_seconds(runs, [&] { dense_kernel_matmat(K, X, tiled); });
            Eigen::MatrixXd call;
            const double one_call = best_seconds(runs, [&] { one_call_product(K, X, call); });
            if (first_tiled.size() == 0) {
                first_tiled = tiled;
                first_call = call;
            }
            std::printf("%8d %8d %14.4f %14.4f %8.2f %12s %12s\n", cols, threads, one_call, tiled_time,
                        tiled_time / one_call, same_bytes(tiled, first_tiled) ? "yes" : "NO",
                        same_bytes(call, first_call) ? "yes" : "NO");
            std::fflush(stdout);
        }
    }
    return 0;
}
