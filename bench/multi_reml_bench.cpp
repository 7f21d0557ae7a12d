// Multi-component REML with exact AI (estimateVarianceByREML_Fast) on simulated
// genomic kernels: one configuration per run, so /usr/bin/time reports the peak
// memory of that configuration alone (bench/multi_reml_bench.sh loops over them).
// Prints the time of one evaluation with and without the AI matrix, then the
// whole fit: iterations, total seconds and seconds per iteration.
//
// Usage: multi_reml_bench <n> <kernels 1..3> [threads=1] [step-method: dogleg|line-search|gcta-ai]
#include <cblas.h>
#include <omp.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "numerics/random_draws.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_multi/exact_reml.h"

using namespace quennix;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Additive (centred allele counts) and dominance (centred heterozygote
// indicators) codings of m unlinked markers of n animals, and a response with
// additive, dominance and residual variance in the ratio 3 : 1 : 6.
struct Simulated {
    std::vector<Eigen::MatrixXd> kernels;
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

Simulated simulate(int n, int K, int m, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    Eigen::MatrixXd Z(n, m), W(n, m);
    for (int j = 0; j < m; ++j) {
        const double p = 0.05 + 0.9 * uniform01_from_bits(gen());
        for (int i = 0; i < n; ++i) {
            const int copies = (uniform01_from_bits(gen()) < p) + (uniform01_from_bits(gen()) < p);
            Z(i, j) = copies - 2.0 * p;
            W(i, j) = (copies == 1 ? 1.0 : 0.0) - 2.0 * p * (1.0 - p);
        }
    }
    Eigen::VectorXd a(m), d(m), e(n);
    for (int j = 0; j < m; ++j) a[j] = normal.draw(gen);
    for (int j = 0; j < m; ++j) d[j] = normal.draw(gen);
    for (int i = 0; i < n; ++i) e[i] = normal.draw(gen);
    Eigen::VectorXd ga = Z * a, gd = W * d;
    ga *= std::sqrt(3.0 / (ga.squaredNorm() / n));
    gd *= std::sqrt(1.0 / (gd.squaredNorm() / n));
    Simulated s;
    s.y = (10.0 + ga.array() + gd.array() + std::sqrt(6.0) * e.array()).matrix();
    s.X = Eigen::MatrixXd::Ones(n, 1);
    auto kernel_of = [n](const Eigen::MatrixXd& codes) {
        Eigen::MatrixXd K = codes * codes.transpose();
        K /= K.trace() / n;
        return K;
    };
    s.kernels.push_back(kernel_of(Z));
    if (K >= 2) s.kernels.push_back(kernel_of(W));
    if (K >= 3) {
        Eigen::MatrixXd AA = s.kernels[0].cwiseProduct(s.kernels[0]);
        AA /= AA.trace() / n;
        s.kernels.push_back(std::move(AA));
    }
    return s;
}

StepMethod step_method_of(const std::string& name) {
    if (name == "line-search") return STEP_LINE_SEARCH;
    if (name == "gcta-ai") return STEP_GCTA_AI;
    return STEP_DOGLEG;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "Usage: %s <n> <kernels 1..3> [threads=1] [dogleg|line-search|gcta-ai]\n", argv[0]);
        return 1;
    }
    const int n = std::atoi(argv[1]);
    const int K = std::atoi(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const std::string step = argc > 4 ? argv[4] : "dogleg";
    if (n < 10 || K < 1 || K > 3 || threads < 1) {
        std::fprintf(stderr, "n >= 10, 1 <= kernels <= 3, threads >= 1\n");
        return 1;
    }
    // As the driver does for --threads.
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);

    const Clock::time_point t_sim = Clock::now();
    const Simulated s = simulate(n, K, 1000, 20260101);
    const double sim_seconds = seconds_since(t_sim);

    Eigen::VectorXd sigma = Eigen::VectorXd::Constant(K + 1, 1.0);
    MultiREMLExactEvaluator evaluator(s.kernels, s.X, s.y);
    Clock::time_point t = Clock::now();
    const MultiREMLEvalCommon with_ai = evaluator(sigma, true);
    const double ai_seconds = seconds_since(t);
    t = Clock::now();
    const MultiREMLEvalCommon logl_only = evaluator(sigma, false);
    const double logl_seconds = seconds_since(t);
    if (!with_ai.ok || !logl_only.ok) {
        std::fprintf(stderr, "evaluation failed\n");
        return 2;
    }

    // The fit's log goes to a file only.
    const std::string log_path =
        (std::filesystem::temp_directory_path() / ("multi_reml_bench_" + std::to_string(getpid()) + ".log")).string();
    std::ostringstream discard;
    std::streambuf* console = std::cout.rdbuf(discard.rdbuf());
    MultiComponentREMLResult r;
    double fit_seconds = 0.0;
    {
        Logger log(log_path);
        t = Clock::now();
        r = estimateVarianceByREML_Fast(s.kernels, s.X, s.y, {"A", "D", "AA"}, log, 30, step_method_of(step));
        fit_seconds = seconds_since(t);
        log.close();
    }
    std::cout.rdbuf(console);
    std::filesystem::remove(log_path);

    std::printf("n=%d K=%d threads=%d step=%s simulate=%.1fs eval_ai=%.2fs eval_logL=%.2fs "
                "iterations=%d converged=%d fit=%.1fs per_iteration=%.2fs",
                n, K, threads, step.c_str(), sim_seconds, ai_seconds, logl_seconds, r.iterations, r.converged ? 1 : 0,
                fit_seconds, fit_seconds / std::max(r.iterations, 1));
    std::printf(" sigma=");
    for (Eigen::Index i = 0; i < r.sigma.size(); ++i) std::printf("%s%.4f", i ? "," : "", r.sigma[i]);
    std::printf("\n");
    return 0;
}
