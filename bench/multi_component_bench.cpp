// Time and peak memory of HE regression and of multi-component breeding
// values, one configuration per process so the peak belongs to it.
//
// Usage: multi_component_bench --stage=he|simple|fixed|reference [--n=20000]
//                              [--threads=2] [--max-pairs=100000]
// Kernels: G = Z Z' / m from m = 500 standardised random markers (LAPACK
// dsyrk) and D = G o G / mean(diag(G o G)), both double, n x n. y = g + e
// with Var(g) = 0.4 G. The prediction stages use sigma = (0.4, 0.2, 0.6):
//   simple     every ID has a record, in kernel order;
//   fixed      90 % of the IDs have a record, in shuffled order;
//   reference  the fixed case by the explicit V^-1 and dense records x IDs
//              matrices (the textbook form), and the largest difference to
//              the factorised solve.
#include <cblas.h>
#include <omp.h>
#include <sys/resource.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "numerics/random_draws.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/multi_component_ebv.h"

using namespace quennix;

namespace {

// The marker count bounds the rank of G at 500, so with more IDs than that G is singular, and V
// needs its residual term to be invertible.
constexpr int MARKERS = 500;

// Linux reports ru_maxrss in KiB, so two divisions by 1024 give GiB. It is a high-water mark that
// never falls: memory freed earlier still counts.
double peak_rss_gb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);
}

// Row i of y and X belongs to row and column i of both kernels. The kernels are stored as G, then
// D, the order that sigma and the component results are indexed by.
struct Data {
    std::vector<Eigen::MatrixXd> kernels;
    Eigen::VectorXd y;
    Eigen::MatrixXd X;
};

// The seed depends on n alone, so runs with the same n get identical data whatever the stage or
// thread count requested.
Data simulate(int n) {
    std::mt19937_64 gen(4242ULL + static_cast<std::uint64_t>(n));
    PolarNormal normal;
    Eigen::MatrixXd Z(n, MARKERS);
    for (Eigen::Index j = 0; j < Z.cols(); ++j)
        for (Eigen::Index i = 0; i < Z.rows(); ++i) {
            // One draw serves one genotype: its top two bits are two alleles, each 1 with
            // probability 1/2. Their sum minus 1 is -1, 0 or 1 with variance 0.5, so dividing by
            // sqrt(0.5) gives mean 0 and variance 1 in expectation; bits 1 and 1 give 1.414.
            const std::uint64_t w = gen();
            Z(i, j) = (static_cast<double>(w >> 63) + static_cast<double>((w >> 62) & 1U) - 1.0) / std::sqrt(0.5);
        }
    Data d;
    Eigen::MatrixXd G(n, n);
    // With a beta of 0.0 dsyrk does not read the uninitialised G, and it fills the lower triangle
    // only. The mirroring below must come before the element-wise product, which reads the whole
    // matrix.
    cblas_dsyrk(CblasColMajor, CblasLower, CblasNoTrans, n, MARKERS, 1.0 / MARKERS, Z.data(), n, 0.0, G.data(), n);
    G.triangularView<Eigen::StrictlyUpper>() = G.transpose();
    Eigen::MatrixXd D = G.cwiseProduct(G);
    // This brings the mean diagonal to 1, so a variance on D is on a scale comparable with one on
    // G.
    D /= D.diagonal().mean();
    Eigen::VectorXd beta(MARKERS);
    for (Eigen::Index j = 0; j < MARKERS; ++j) beta[j] = normal.draw(gen);
    // Only G contributes to the simulated y; D has no effect in it, although the prediction stages
    // give D a variance of 0.2.
    d.y = std::sqrt(0.4 / MARKERS) * (Z * beta);
    for (Eigen::Index i = 0; i < n; ++i) d.y[i] += 10.0 + std::sqrt(0.6) * normal.draw(gen);
    d.X = Eigen::MatrixXd::Ones(n, 1);
    // Moving avoids a second copy of each n x n matrix, 3.2 GB at n = 20000, which would otherwise
    // raise the peak.
    d.kernels.push_back(std::move(G));
    d.kernels.push_back(std::move(D));
    return d;
}

// Only the form --name=value matches, and the first match wins. "--n=5000" yields "5000", while
// "--n 5000" leaves the fallback in force.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::string(argv[i]).substr(prefix.size());
    return fallback;
}

// 90 % of the IDs, shuffled.
std::vector<int> record_positions(int n) {
    std::vector<int> all(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
    std::mt19937_64 gen(99);
    // Fisher-Yates from the end: position i swaps with one in 0..i, so each ID stays present
    // exactly once.
    for (int i = n - 1; i > 0; --i)
        std::swap(all[static_cast<std::size_t>(i)],
                  all[static_cast<std::size_t>(uniform_int_lemire(gen, 0, static_cast<std::uint64_t>(i) + 1))]);
    // Multiplying before dividing keeps the integer arithmetic from truncating to zero: n = 5000
    // keeps 4500 records.
    all.resize(static_cast<std::size_t>(n) * 9 / 10);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string stage = option(argc, argv, "stage", "he");
    const int n = std::stoi(option(argc, argv, "n", stage == "he" ? "20000" : "5000"));
    const int threads = std::stoi(option(argc, argv, "threads", "2"));
    const int max_pairs = std::stoi(option(argc, argv, "max-pairs", std::to_string(HE_DEFAULT_MAX_PAIRS)));
    omp_set_num_threads(threads);
    // OpenBLAS keeps its own thread count, so both are set, and before the simulation, whose dsyrk
    // already uses it.
    openblas_set_num_threads(threads);

    auto t0 = std::chrono::steady_clock::now();
    Data d = simulate(n);
    const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stage=%s n=%d threads=%d kernels built in %.1f s (peak RSS so far %.2f GB)\n", stage.c_str(), n,
                threads, build_s, peak_rss_gb());

    Logger log("/tmp/multi_component_bench.log");
    MultiComponentREMLResult fit;
    // No REML is run: the variances are given, in the order G, D, residual.
    fit.sigma = (Eigen::VectorXd(3) << 0.4, 0.2, 0.6).finished();
    t0 = std::chrono::steady_clock::now();
    double check = 0.0;
    if (stage == "he") {
        const MultiComponentREMLResult he = estimateVarianceByHE(d.kernels, d.y, {"G", "D"}, log, max_pairs, &d.X);
        check = he.h2[0];
    } else if (stage == "simple") {
        const MultiComponentResult r = getMultiComponentEBV_Simple(d.kernels, d.X, d.y, fit, log);
        check = r.total_ebv.norm();
    } else {
        // Any stage name other than he and simple comes here; reference adds its comparison after
        // the same solve.
        const std::vector<int> pos = record_positions(n);
        const auto m = static_cast<Eigen::Index>(pos.size());
        std::vector<std::string> ids, record_ids;
        for (int i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
        for (int p : pos) record_ids.push_back(ids[static_cast<std::size_t>(p)]);
        std::vector<Eigen::MatrixXd> record_kernels;
        for (const auto& K : d.kernels) {
            // Kp(a, b) is the kernel value between the IDs of records a and b, so its order
            // matches y and record_ids. At 90 % of the IDs each copy takes 0.81 of the full
            // kernel's memory, which counts towards the peak.
            Eigen::MatrixXd Kp(m, m);
            for (Eigen::Index b = 0; b < m; ++b)
                for (Eigen::Index a = 0; a < m; ++a) Kp(a, b) = K(pos[static_cast<std::size_t>(a)], pos[static_cast<std::size_t>(b)]);
            record_kernels.push_back(std::move(Kp));
        }
        Eigen::VectorXd y(m);
        for (Eigen::Index a = 0; a < m; ++a) y[a] = d.y[pos[static_cast<std::size_t>(a)]];
        const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(m, 1);
        // Restarting the clock leaves the building of the record kernels and IDs out of the solve
        // time.
        t0 = std::chrono::steady_clock::now();
        const MultiComponentResult r =
            getMultiComponentEBV_Fixed(d.kernels, record_kernels, X, y, fit, record_ids, ids, log);
        check = r.total_ebv.norm();
        if (stage == "reference") {
            const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const auto t1 = std::chrono::steady_clock::now();
            // The textbook form: V^-1 from n solves, dense M_k = Kc_k Z'.
            Eigen::MatrixXd V = 0.6 * Eigen::MatrixXd::Identity(m, m);
            for (int k = 0; k < 2; ++k) V += fit.sigma[k] * record_kernels[static_cast<std::size_t>(k)];
            // Both 1e-6 ridges, here and on C, enter the reference solution, so changing either
            // shifts the difference printed below.
            V.diagonal().array() += 1e-6;
            const Eigen::MatrixXd Vinv = V.ldlt().solve(Eigen::MatrixXd::Identity(m, m));
            // W is X'V^-1, from which b is the generalised least squares estimate and alpha is
            // V^-1 (y - X b).
            const Eigen::MatrixXd W = X.transpose() * Vinv;
            Eigen::MatrixXd C = W * X;
            C.diagonal().array() += 1e-6;
            const Eigen::VectorXd b = C.ldlt().solve(W * y);
            const Eigen::VectorXd alpha = Vinv * (y - X * b);
            double diff = 0.0;
            for (int k = 0; k < 2; ++k) {
                Eigen::MatrixXd M(n, m);
                // Column j of M is the kernel column of record j's ID over all n IDs, so u also
                // covers IDs without a record and lines up with ids.
                for (Eigen::Index j = 0; j < m; ++j) M.col(j) = d.kernels[static_cast<std::size_t>(k)].col(pos[static_cast<std::size_t>(j)]);
                const Eigen::VectorXd u = fit.sigma[k] * (M * alpha);
                diff = std::max(diff, (u - r.component_ebv[static_cast<std::size_t>(k)]).cwiseAbs().maxCoeff());
            }
            const double ref_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            std::printf("factorised solve %.2f s; explicit V^-1 and dense M_k %.2f s; max |EBV difference| %.3e\n",
                        ours_s, ref_s, diff);
        }
    }
    // In the reference stage this time spans both the factorised solve and the textbook form,
    // since t0 is not restarted between them.
    const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("stage=%s n=%d time %.2f s, peak RSS %.2f GB (check %.6g)\n", stage.c_str(), n, run_s, peak_rss_gb(),
                check);
    return 0;
}
