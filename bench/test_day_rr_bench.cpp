// The dense exact random-regression test-day evaluation and its score and AI
// matrix on a simulated herd: five test days per cow, Legendre order 2 (b = 3),
// three residual DIM classes, HTD groups of about 50 records and one covariate,
// over a pedigree kinship of the cows and their sires. One configuration per
// run, so the peak memory is that configuration's alone
// (bench/test_day_rr_bench.sh loops over them).
//
// Usage: test_day_rr_bench <records> [threads=1]
#include <cblas.h>
#include <omp.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "test_day_herd.h"
#include "numerics/random_draws.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_score.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

using namespace quennix;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s <records> [threads=1]\n", argv[0]);
        return 1;
    }
    const int n = std::atoi(argv[1]);
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    if (n < 50 || threads < 1) {
        std::fprintf(stderr, "records >= 50, threads >= 1\n");
        return 1;
    }
    omp_set_num_threads(threads);  // as the driver does for --threads
    openblas_set_num_threads(threads);

    const int cows = n / 5, N = cows + cows / 9;
    std::mt19937_64 gen(20260424);
    const Eigen::MatrixXd A = bench_herd::pedigree_kinship(N, gen);
    std::vector<std::string> ids(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ids[static_cast<std::size_t>(i)] = "C" + std::to_string(i);

    const std::string path =
        (std::filesystem::temp_directory_path() / ("test_day_rr_bench_" + std::to_string(getpid()) + ".txt")).string();
    bench_herd::write_test_day_file(path, ids, cows, gen);
    Clock::time_point t = Clock::now();
    std::ostringstream counts;
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(path, ids, 1, 2, 3, {3}, {4}, 2, {100, 200}, counts);
    const double read_seconds = seconds_since(t);
    std::filesystem::remove(path);
    t = Clock::now();
    const Eigen::MatrixXd Kr = build_rr_record_kinship(A, data);
    const double kr_seconds = seconds_since(t);

    const Eigen::VectorXd theta = initial_rr_theta(data.n_coef, data.var_y, data.n_classes);
    t = Clock::now();
    const TestDayRRDenseEval eval = eval_test_day_rr_dense(data, Kr, theta);
    const double eval_seconds = seconds_since(t);
    if (!eval.ok) {
        std::fprintf(stderr, "evaluation failed\n");
        return 2;
    }
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    t = Clock::now();
    const bool ok = compute_score_ai_test_day_rr_dense(data, Kr, theta, eval, score, AI);
    const double score_seconds = seconds_since(t);
    if (!ok) {
        std::fprintf(stderr, "score failed\n");
        return 2;
    }
    std::printf("records=%lld cows=%lld p=%d b=%d classes=%d threads=%d read=%.2fs Kr=%.2fs eval=%.2fs "
                "score_ai=%.2fs peak=%.0fMiB logL=%.6f\n",
                static_cast<long long>(data.n_records), static_cast<long long>(data.n_animals), data.n_fixed,
                data.n_coef, data.n_classes, threads, read_seconds, kr_seconds, eval_seconds, score_seconds, peak_mib(),
                eval.logL);
    return 0;
}
