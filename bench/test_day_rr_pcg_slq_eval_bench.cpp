// One matrix-free PCG-SLQ evaluation of the test-day model at a time, on a
// simulated herd: `cows` cows with ten test days each (DIM 5..304), a pedigree
// kinship of the cows, their sires and dams (N = 1.25 cows IDs), Legendre
// order 2, three residual DIM classes, one covariate and `htd` herd-test-day
// levels, the kinship in single precision. For each HTD count it prints the
// time of a full evaluation (logL, score, AI; 48 probes to start, as
// --hutch-score 48) and of a likelihood-only one (the trials of an iteration),
// each from zero starts and warm-started from the solutions of an evaluation
// at a theta nearby (the previous iterate), with the PCG iterations per solve
// of each kind (GLS columns, derivative columns, probes) and the probes used.
//
// Usage: test_day_rr_pcg_slq_eval_bench [cows=2000] [threads=8] [htd levels ...=10 100 1000]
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
#include "testday/rr_pcg_slq_evaluation.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

using namespace quennix;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int TEST_DAYS = 10;
constexpr int PROBES = 48;

// Ten records for each of the last `cows` IDs: ID, yield, DIM, HTD, age.
void write_ten_test_days(const std::string& path, const std::vector<std::string>& ids, int cows, int htd_levels,
                         std::mt19937_64& gen) {
    PolarNormal normal;
    std::ofstream out(path);
    out << "ID\tyield\tDIM\tHTD\tage\n";
    const int N = static_cast<int>(ids.size());
    for (int c = 0; c < cows; ++c) {
        const int animal = N - cows + c;
        const double level = 3.0 * normal.draw(gen), slope = 1.5 * normal.draw(gen);
        for (int t = 0; t < TEST_DAYS; ++t) {
            const int dim = 5 + 30 * t + static_cast<int>(gen() % 30);
            const double x = (dim - 155.0) / 150.0;
            const int htd = static_cast<int>(gen() % static_cast<std::uint64_t>(htd_levels));
            const double y = 30.0 - 0.03 * dim + level + slope * x + 0.5 * (htd % 7) + 3.0 * normal.draw(gen);
            out << ids[static_cast<std::size_t>(animal)] << '\t' << y << '\t' << dim << "\tH" << htd << '\t'
                << 2.0 + normal.draw(gen) << '\n';
        }
    }
}

Eigen::MatrixXf animal_kinship(const Eigen::MatrixXd& A, const DenseTestDayRRData& data) {
    const Eigen::Index m = data.n_animals;
    Eigen::MatrixXf K(m, m);
    for (Eigen::Index j = 0; j < m; ++j)
        for (Eigen::Index i = 0; i < m; ++i)
            K(i, j) = static_cast<float>(A(data.animal_kin_index[static_cast<std::size_t>(i)],
                                           data.animal_kin_index[static_cast<std::size_t>(j)]));
    return K;
}

struct Timed {
    TestDayRRPCGSLQEval eval;
    double seconds = 0.0;
};

double per_solve(std::int64_t iterations, std::int64_t solves) {
    return solves > 0 ? static_cast<double>(iterations) / static_cast<double>(solves) : 0.0;
}

void print_row(const char* what, const char* start, const Timed& t, int p, int n_theta) {
    const TestDayRRPCGSLQEval& e = t.eval;
    char derivative[32] = "-";
    if (e.score.size() > 0)
        std::snprintf(derivative, sizeof derivative, "%.1f", per_solve(e.derivative_pcg_iterations, n_theta));
    std::printf("%-14s %-5s %9.2f %7d %9.1f %9s %9.1f %14.4f %9.4f %s\n", what, start, t.seconds, e.probes_used,
                per_solve(e.gls_pcg_iterations, p + 1), derivative, per_solve(e.probe_pcg_iterations, e.probe_solves),
                e.logL, e.mc_logL_se, e.ok ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
    const int cows = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    std::vector<int> levels;
    for (int a = 3; a < argc; ++a) levels.push_back(std::atoi(argv[a]));
    if (levels.empty()) levels = {10, 100, 1000};
    if (cows < 10 || threads < 1) {
        std::fprintf(stderr, "cows >= 10, threads >= 1\n");
        return 1;
    }
    omp_set_num_threads(threads);  // as the driver does for --threads
    openblas_set_num_threads(threads);

    const int N = cows + cows / 4;
    std::mt19937_64 gen(20260425);
    const Eigen::MatrixXd A = bench_herd::pedigree_kinship(N, gen);
    std::vector<std::string> ids(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ids[static_cast<std::size_t>(i)] = "C" + std::to_string(i);

    std::printf("Test-day PCG-SLQ evaluation benchmark: %d cows x %d test days, %d kinship IDs, float32 kinship, "
                "%d threads, %d probes to start\n",
                cows, TEST_DAYS, N, threads, PROBES);
    std::printf("Machine: %ld cores online; shared with other jobs (load average in /proc/loadavg at the end)\n",
                sysconf(_SC_NPROCESSORS_ONLN));
    for (const int htd : levels) {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("test_day_rr_pcg_slq_eval_bench_" + std::to_string(getpid()) + ".txt"))
                                     .string();
        write_ten_test_days(path, ids, cows, htd, gen);
        std::ostringstream counts;
        const DenseTestDayRRData data =
            read_test_day_rr_dense_data(path, ids, 1, 2, 3, {3}, {4}, 2, {60, 200}, counts);
        std::filesystem::remove(path);
        const Eigen::MatrixXf K = animal_kinship(A, data);
        const int n_theta = rr_theta_size(data.n_coef, data.n_classes);

        // theta1: one step of a fit from theta0 (each variance 5 % larger).
        const Eigen::VectorXd theta0 = initial_rr_theta(data.n_coef, data.var_y, data.n_classes);
        Eigen::VectorXd theta1 = theta0;
        theta1.array() += 0.025;
        auto run = [&](const Eigen::VectorXd& theta, bool full, int fixed, const TestDayRRPCGSLQStarts& starts,
                       TestDayRRPCGSLQSolutions* solved) {
            const Clock::time_point t = Clock::now();
            Timed out;
            out.eval = eval_test_day_rr_pcg_slq(data, K, theta, PROBES, RR_PCG_SLQ_LANCZOS_STEPS, RR_PCG_SLQ_MAXIT,
                                                RR_PCG_SLQ_TOL, 20260422ULL, SLQ_PROBE_RADEMACHER, full, fixed,
                                                starts, solved);
            out.seconds = seconds_since(t);
            return out;
        };
        std::printf("\nrecords=%lld animals=%lld HTD levels=%d fixed effects p=%d n_theta=%d\n",
                    static_cast<long long>(data.n_records), static_cast<long long>(data.n_animals), htd,
                    data.n_fixed, n_theta);
        std::printf("%-14s %-5s %9s %7s %9s %9s %9s %14s %9s\n", "evaluation", "start", "seconds", "probes",
                    "it/GLS", "it/deriv", "it/probe", "logL", "mcSE");
        TestDayRRPCGSLQSolutions at0;
        const Timed base = run(theta0, true, 0, {}, &at0);
        print_row("full", "zero", base, data.n_fixed, n_theta);
        const Timed cold = run(theta1, true, 0, {}, nullptr);
        print_row("full", "zero", cold, data.n_fixed, n_theta);
        const Timed warm = run(theta1, true, 0, {&at0.gls, &at0.derivatives}, nullptr);
        print_row("full", "warm", warm, data.n_fixed, n_theta);
        const int fixed = cold.eval.probes_used;
        const Timed lik_cold = run(theta1, false, fixed, {}, nullptr);
        print_row("likelihood", "zero", lik_cold, data.n_fixed, n_theta);
        const Timed lik_warm = run(theta1, false, fixed, {&at0.gls, nullptr}, nullptr);
        print_row("likelihood", "warm", lik_warm, data.n_fixed, n_theta);
    }
    std::ifstream load("/proc/loadavg");
    std::string l1, l5, l15;
    load >> l1 >> l5 >> l15;
    std::printf("\npeak=%.0fMiB load average at the end: %s %s %s\n", peak_mib(), l1.c_str(), l5.c_str(),
                l15.c_str());
    return 0;
}
