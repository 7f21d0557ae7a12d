// Rates of the float-kernel products and of block PCG that the dense REML
// engines stand on, at the sizes breeders run (n = 2,000 ... 20,000), to be
// read against the machine's limits: a float mat-vec streams K once and is
// bound by memory bandwidth (GB/s), the mat-mat and the block solver should
// approach the GEMM rate that bench/sgemm_rate prints (GFLOP/s).
//
// Usage: numerics_kernel_bench [--sizes=2000,5000,10000,20000] [--threads=4]
//                              [--rhs=16] [Google Benchmark flags]
// K is a genomic-like relationship matrix Z Z' / m from m = 500 random
// standardised markers; the block solver runs V = 0.5 K + 0.5 I with a Jacobi
// preconditioner, tolerance 1e-6, from a zero start. Only the kernel products
// are counted as floating-point work. The openblas_* rows run the same shapes
// through OpenBLAS on float data as the hardware yardstick.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "numerics/block_pcg.h"
#include "numerics/kernel_products.h"

using namespace quennix;

namespace {

constexpr int MARKERS = 500;
constexpr double SIGMA_A2 = 0.5, SIGMA_E2 = 0.5;
constexpr int PCG_MAXIT = 200;
constexpr double PCG_TOL = 1e-6;

// One kernel at a time: the sizes run in increasing order and each is built once.
const Eigen::MatrixXf& kernel_of_size(int n, int threads) {
    static int built = -1;
    static Eigen::MatrixXf K;
    if (built == n) return K;
    K.resize(0, 0);
    // Codes 0/1/2 at allele frequency 0.5, standardised: (g - 1) / sqrt(0.5).
    std::mt19937_64 gen(20260422ULL + static_cast<std::uint64_t>(n));
    Eigen::MatrixXf Z(n, MARKERS);
    const float scale = static_cast<float>(1.0 / std::sqrt(0.5));
    for (Eigen::Index j = 0; j < Z.cols(); ++j)
        for (Eigen::Index i = 0; i < Z.rows(); ++i) {
            const std::uint64_t w = gen();
            const int g = static_cast<int>(w >> 63) + static_cast<int>((w >> 62) & 1U);
            Z(i, j) = static_cast<float>(g - 1) * scale;
        }
    K.resize(n, n);
    openblas_set_num_threads(threads);
    cblas_ssyrk(CblasColMajor, CblasLower, CblasNoTrans, n, MARKERS, 1.0f / MARKERS, Z.data(), n, 0.0f, K.data(), n);
    K.triangularView<Eigen::StrictlyUpper>() = K.transpose();
    built = n;
    return K;
}

void set_threads(int threads) {
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);
}

Eigen::MatrixXd rhs_block(int n, int k) {
    std::mt19937_64 gen(7);
    Eigen::MatrixXd B(n, k);
    for (Eigen::Index j = 0; j < k; ++j)
        for (Eigen::Index i = 0; i < n; ++i)
            B(i, j) = static_cast<double>(gen() >> 11) / 9007199254740992.0 - 0.5;
    return B;
}

// One product of the n x n float kernel with k columns per benchmark iteration:
// 2 n^2 k flops, and the kernel's 4 n^2 bytes read once.
void report_product_rates(benchmark::State& state, int n, int k) {
    const double nn = static_cast<double>(n) * n;
    state.counters["GFLOP"] = benchmark::Counter(2.0 * nn * k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GB"] = benchmark::Counter(4.0 * nn / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void bm_matvec(benchmark::State& state, int n, int threads) {
    const Eigen::MatrixXf& K = kernel_of_size(n, threads);
    set_threads(1);  // the mat-vec runs on the calling thread
    const Eigen::VectorXd x = rhs_block(n, 1).col(0);
    Eigen::VectorXd y;
    for (auto _ : state) {
        dense_kernel_matvec(K, x, y);
        benchmark::DoNotOptimize(y.data());
    }
    report_product_rates(state, n, 1);
}

void bm_matmat(benchmark::State& state, int n, int k, int threads) {
    const Eigen::MatrixXf& K = kernel_of_size(n, threads);
    set_threads(threads);
    const Eigen::MatrixXd X = rhs_block(n, k);
    Eigen::MatrixXd Y;
    for (auto _ : state) {
        dense_kernel_matmat(K, X, Y);
        benchmark::DoNotOptimize(Y.data());
    }
    report_product_rates(state, n, k);
}

// The same products by OpenBLAS on float data already in place: the yardstick
// for what the hardware gives (no conversions counted).
void bm_openblas_sgemv(benchmark::State& state, int n, int threads) {
    const Eigen::MatrixXf& K = kernel_of_size(n, threads);
    set_threads(1);
    const Eigen::VectorXf x = rhs_block(n, 1).col(0).cast<float>();
    Eigen::VectorXf y(n);
    for (auto _ : state) {
        cblas_sgemv(CblasColMajor, CblasNoTrans, n, n, 1.0f, K.data(), n, x.data(), 1, 0.0f, y.data(), 1);
        benchmark::DoNotOptimize(y.data());
    }
    report_product_rates(state, n, 1);
}

void bm_openblas_sgemm(benchmark::State& state, int n, int k, int threads) {
    const Eigen::MatrixXf& K = kernel_of_size(n, threads);
    set_threads(threads);
    const Eigen::MatrixXf X = rhs_block(n, k).cast<float>();
    Eigen::MatrixXf Y(n, k);
    for (auto _ : state) {
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, n, k, n, 1.0f, K.data(), n, X.data(), n, 0.0f,
                    Y.data(), n);
        benchmark::DoNotOptimize(Y.data());
    }
    report_product_rates(state, n, k);
}

void bm_block_pcg(benchmark::State& state, int n, int k, int threads) {
    const Eigen::MatrixXf& K = kernel_of_size(n, threads);
    set_threads(threads);
    const Eigen::MatrixXd B = rhs_block(n, k);
    const Eigen::VectorXd minv =
        (SIGMA_A2 * dense_kernel_diag_double(K).array() + SIGMA_E2).inverse().matrix();
    std::int64_t products = 0;
    Eigen::MatrixXd KV;
    const BlockOperator V_block = [&](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
        dense_kernel_matmat(K, in, KV);
        out = SIGMA_A2 * KV + SIGMA_E2 * in;
        ++products;
    };
    const BlockOperator jacobi = [&](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
        out = minv.asDiagonal() * in;
    };
    int iterations = 0;
    bool converged = true;
    double seconds = 0.0;
    for (auto _ : state) {
        Eigen::MatrixXd X;
        const auto t0 = std::chrono::steady_clock::now();
        const BlockPCGInfo info = pcg_solve_multi_rhs(V_block, jacobi, B, X, PCG_MAXIT, PCG_TOL);
        iterations = *std::max_element(info.iters.begin(), info.iters.end());
        for (bool c : info.converged) converged = converged && c;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(X.data());
    }
    const double nn = static_cast<double>(n) * n;
    const double runs = static_cast<double>(state.iterations());
    state.counters["iters"] = iterations;
    state.counters["converged"] = converged ? 1 : 0;
    state.counters["GFLOP"] = benchmark::Counter(2.0 * nn * k * static_cast<double>(products) / runs / 1e9,
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ms/product"] = 1e3 * seconds / static_cast<double>(std::max<std::int64_t>(products, 1));
}

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {2000, 5000, 10000, 20000};
    int threads = 4, rhs = 16;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--sizes=", 0) == 0) {
            sizes = parse_list(arg.substr(8));
        } else if (arg.rfind("--threads=", 0) == 0) {
            threads = std::atoi(arg.c_str() + 10);
        } else if (arg.rfind("--rhs=", 0) == 0) {
            rhs = std::atoi(arg.c_str() + 6);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (sizes.empty() || threads < 1 || rhs < 1 ||
        std::any_of(sizes.begin(), sizes.end(), [](int n) { return n < 2; })) {
        std::fprintf(stderr, "usage: numerics_kernel_bench [--sizes=n1,n2,...] [--threads=t>=1] [--rhs=k>=1]\n");
        return 1;
    }
    std::sort(sizes.begin(), sizes.end());
    std::printf("float kernel Z Z'/%d; mat-mat and block PCG with %d right-hand sides; threads 1 and %d\n", MARKERS,
                rhs, threads);

    for (int n : sizes) {
        const std::string tag = "/n:" + std::to_string(n);
        benchmark::RegisterBenchmark(("float_matvec" + tag).c_str(), bm_matvec, n, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("openblas_sgemv" + tag).c_str(), bm_openblas_sgemv, n, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        std::vector<int> thread_counts = {1};
        if (threads > 1) thread_counts.push_back(threads);
        for (int t : thread_counts) {
            const std::string ttag = tag + "/k:" + std::to_string(rhs) + "/threads:" + std::to_string(t);
            benchmark::RegisterBenchmark(("float_matmat" + ttag).c_str(), bm_matmat, n, rhs, t)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("openblas_sgemm" + ttag).c_str(), bm_openblas_sgemm, n, rhs, t)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        // One solve per size: at n = 20,000 a solve reads 1.6 GB of kernel per iteration.
        const std::string ptag = tag + "/k:" + std::to_string(rhs) + "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(("block_pcg" + ptag).c_str(), bm_block_pcg, n, rhs, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(n >= 10000 ? 1 : 3);
    }
    int bargc = static_cast<int>(rest.size());
    benchmark::Initialize(&bargc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(bargc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
