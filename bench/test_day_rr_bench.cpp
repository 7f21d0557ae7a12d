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
#include "numerics/random_draws.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_score.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

using namespace quennix;

namespace {

using Clock = std::chrono::steady_clock;

// A of a pedigree whose first tenth are unrelated sires; every later animal has
// a sire among them and, four times in five, a dam among the earlier animals
// (tabular method, parents before offspring).
Eigen::MatrixXd pedigree_kinship(int N, std::mt19937_64& gen) {
    const int sires = std::max(1, N / 10);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N, N);
    for (int i = 0; i < N; ++i) {
        int s = -1, d = -1;
        if (i >= sires) {
            s = static_cast<int>(gen() % static_cast<std::uint64_t>(sires));
            if (gen() % 5 != 0) d = sires + static_cast<int>(gen() % static_cast<std::uint64_t>(i - sires + 1));
            if (d == i) d = -1;
        }
        for (int j = 0; j < i; ++j) {
            const double a = 0.5 * ((s >= 0 ? A(j, s) : 0.0) + (d >= 0 ? A(j, d) : 0.0));
            A(i, j) = A(j, i) = a;
        }
        A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
    }
    return A;
}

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
    PolarNormal normal;
    const Eigen::MatrixXd A = pedigree_kinship(N, gen);
    std::vector<std::string> ids(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ids[static_cast<std::size_t>(i)] = "C" + std::to_string(i);

    const std::string path =
        (std::filesystem::temp_directory_path() / ("test_day_rr_bench_" + std::to_string(getpid()) + ".txt")).string();
    {
        std::ofstream out(path);
        out << "ID\tyield\tDIM\tHTD\tage\n";
        const int htd_levels = std::max(1, n / 50);
        for (int c = 0; c < cows; ++c) {
            const int animal = N - cows + c;
            const double cow_effect = 3.0 * normal.draw(gen);
            for (int t = 0; t < 5; ++t) {
                const int dim = 5 + 60 * t + static_cast<int>(gen() % 60);
                const int htd = static_cast<int>(gen() % static_cast<std::uint64_t>(htd_levels));
                const double y = 30.0 - 0.03 * dim + cow_effect + 0.5 * (htd % 7) + 4.0 * normal.draw(gen);
                out << ids[static_cast<std::size_t>(animal)] << '\t' << y << '\t' << dim << "\tH" << htd << '\t'
                    << 2.0 + normal.draw(gen) << '\n';
            }
        }
    }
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
