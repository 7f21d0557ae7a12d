// Prediction after a dense exact random-regression test-day fit: coefficient
// BLUP, exact PEV blocks and reliabilities, the fixed effects from the final
// factor, and the coefficient, curve and 305-day files, on the simulated herd
// of test_day_rr_bench (five test days per cow, b = 3, three residual classes).
// Prints the seconds of each step and the memory the steps add beyond what the
// fit holds (V's factor, the kinship and the record kinship): resident memory
// before them and the peak during them (the peak is reset first).
//
// Usage: test_day_rr_prediction_bench <records> <kinship IDs> [threads=1]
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
#include "core/output_file.h"
#include "report/fixed_effects.h"
#include "test_day_herd.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/rr_prediction.h"
#include "testday/rr_prediction_files.h"
#include "testday/rr_reliability.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

using namespace quennix;

namespace {

using Clock = std::chrono::steady_clock;

// A line "<key>: <kB> kB" of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
    return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s <records> <kinship IDs> [threads=1]\n", argv[0]);
        return 1;
    }
    const int n = std::atoi(argv[1]), N = std::atoi(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const int cows = n / 5;
    if (n < 50 || N < cows + 1 || threads < 1) {
        std::fprintf(stderr, "records >= 50, kinship IDs above records / 5, threads >= 1\n");
        return 1;
    }
    omp_set_num_threads(threads);  // as the driver does for --threads
    openblas_set_num_threads(threads);

    std::mt19937_64 gen(20260424);
    const Eigen::MatrixXd A = bench_herd::pedigree_kinship(N, gen);
    std::vector<std::string> ids(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ids[static_cast<std::size_t>(i)] = "C" + std::to_string(i);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("test_day_rr_prediction_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "td.txt").string();
    bench_herd::write_test_day_file(path, ids, cows, gen);
    std::ostringstream quiet;
    const DenseTestDayRRData data = read_test_day_rr_dense_data(path, ids, 1, 2, 3, {3}, {4}, 2, {100, 200}, quiet);
    const Eigen::MatrixXd Kr = build_rr_record_kinship(A, data);
    const Eigen::VectorXd theta = initial_rr_theta(data.n_coef, data.var_y, data.n_classes);
    Clock::time_point t = Clock::now();
    const TestDayRRDenseEval eval = eval_test_day_rr_dense(data, Kr, theta);
    const double eval_seconds = seconds_since(t);
    if (!eval.ok) {
        std::fprintf(stderr, "evaluation failed\n");
        return 2;
    }

    const double resident_before = status_mib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here

    t = Clock::now();
    const TestDayRRPrediction pred = predict_test_day_rr_dense(A, data, eval);
    const double predict_seconds = seconds_since(t);
    t = Clock::now();
    const TestDayRRReliabilityStats stats = computeDenseTestDayRRReliabilityExactP(A, data, eval, quiet);
    const double reliability_seconds = seconds_since(t);
    t = Clock::now();
    const Result fixed = fit_dense_gls_fixed_effects(eval.cholV, data.X, data.y, eval.mean_resid_var);
    const double gls_seconds = seconds_since(t);
    t = Clock::now();
    {
        OutputSet files;
        const std::string prefix = (dir / "R").string();
        write_test_day_rr_coefficients(pred, ids, prefix, quiet, &stats, files);
        write_test_day_rr_curves(pred, data, eval.Ka, eval.Kpe, eval.resid_var, ids, prefix, quiet, &stats, files);
        write_test_day_rr_305(pred, data, eval.Ka, eval.Kpe, eval.resid_var, ids, prefix, quiet, &stats, files);
        files.commit();
    }
    const double write_seconds = seconds_since(t);
    const double peak_during = status_mib("VmHWM");
    std::filesystem::remove_all(dir);
    if (!pred.ok || !stats.ok || fixed.beta.size() != data.n_fixed) {
        std::fprintf(stderr, "prediction failed\n");
        return 2;
    }

    std::printf("records=%lld ids=%d animals=%lld p=%d b=%d threads=%d eval=%.2fs | predict=%.2fs "
                "reliability=%.2fs gls=%.2fs files=%.2fs total=%.2fs | resident=%.0fMiB peak_during=%.0fMiB "
                "added=%.0fMiB\n",
                static_cast<long long>(data.n_records), N, static_cast<long long>(data.n_animals), data.n_fixed,
                data.n_coef, threads, eval_seconds, predict_seconds, reliability_seconds, gls_seconds, write_seconds,
                predict_seconds + reliability_seconds + gls_seconds + write_seconds, resident_before, peak_during,
                peak_during - resident_before);
    return 0;
}
