// PEVs and reliabilities of both traits of a two-trait sparse MME, the coupled
// coefficient matrix C of order p + 2N (fixed effects of each trait, then the
// animals of trait 1 and of trait 2, with R0^-1 coupling an animal's two records
// and G0^-1 (x) Ainv its two breeding values), assembled from given files (every
// recorded animal has both traits, each with the file's fixed effects). Prints
// the symbolic analysis's predicted factor size and the route the reliabilities
// take under each backend, then with "run" the factorisation and the
// reliabilities under LDLT with times and peak memory.
// Usage: two_trait_reliability_bench <ainv-prefix> <phenotype-file> [threads] [analyse|run]
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "core/run_log.h"
#include "mme/mme_uni_model.h"
#include "mme/unit_solves.h"
#include "numerics/sparse_cholesky.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_loader.h"

using namespace quennix;

namespace {

SpMat two_trait_C(const SpMat& Ainv, const DataPack1& pack, const Eigen::Matrix2d& R0, const Eigen::Matrix2d& G0) {
    const Eigen::Matrix2d Rinv = R0.inverse(), Ginv = G0.inverse();
    const int p = pack.p, N = pack.N, p2 = 2 * p;
    std::vector<Eigen::Triplet<double, int>> t;
    // W'R^-1W record by record: equations (fixed effects of trait k, animal of trait k).
    for (std::int32_t r = 0; r < pack.nobs; ++r) {
        const int a = pack.rec_animal[static_cast<std::size_t>(r)];
        std::vector<std::pair<int, double>> eq[2];
        for (int k = 0; k < 2; ++k) {
            for (SpMatRow::InnerIterator it(pack.X, r); it; ++it) eq[k].emplace_back(k * p + static_cast<int>(it.col()), it.value());
            eq[k].emplace_back(p2 + k * N + a, 1.0);
        }
        for (int k = 0; k < 2; ++k)
            for (int l = 0; l < 2; ++l)
                for (const auto& [i, vi] : eq[k])
                    for (const auto& [j, vj] : eq[l]) t.emplace_back(i, j, Rinv(k, l) * vi * vj);
    }
    for (Eigen::Index j = 0; j < Ainv.outerSize(); ++j)
        for (SpMat::InnerIterator it(Ainv, j); it; ++it)
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l)
                    t.emplace_back(p2 + k * N + static_cast<int>(it.row()), p2 + l * N + static_cast<int>(j),
                                   Ginv(k, l) * it.value());
    SpMat C(p2 + 2 * N, p2 + 2 * N);
    C.setFromTriplets(t.begin(), t.end());
    C.makeCompressed();
    return C;
}

void report_route(const char* name, const SpMat& C) {
    SparseCholesky symbolic;
    const std::int64_t entries = symbolic.analyse(C);
    const double gib = 8.0 * static_cast<double>(entries) / (1024.0 * 1024.0 * 1024.0);
    const double budget = static_cast<double>(MME_FACTOR_BUDGET_BYTES) / (1024.0 * 1024.0 * 1024.0);
    if (entries < 0)
        std::printf("%s: order %lld, the symbolic analysis fails (too large %d, %.4g entries before padding)\n", name,
                    static_cast<long long>(C.rows()), symbolic.too_large(), symbolic.analysed_entries());
    else
        std::printf("%s: order %lld, predicted factor %lld entries = %.2f GiB; pcg reliabilities: %s\n", name,
                    static_cast<long long>(C.rows()), static_cast<long long>(entries), gib,
                    gib <= budget ? "one factorisation + selected inverse" : "block PCG, 64 unit columns per block");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "Usage: two_trait_reliability_bench <ainv-prefix> <phenotype-file> [threads] [analyse|run]\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int threads = argc > 3 ? std::stoi(argv[3]) : 1;
    const bool run = !(argc > 4 && std::string(argv[4]) == "analyse");
    omp_set_num_threads(threads);
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const DataPack1 pack = read_uni_with_covars_allow_missing(argv[2], inverse.ids, 1, {2}, {3}, std::cout);
    const double v = pack.var_y;
    const Params1 params = Params1{0.3 * v, 0.7 * v, true};
    Eigen::Matrix2d R0, G0;
    R0 << 0.7 * v, 0.2 * v, 0.2 * v, 0.6 * v;
    G0 << 0.3 * v, 0.1 * v, 0.1 * v, 0.4 * v;
    std::printf("animals %d  records %d per trait  fixed %d per trait  threads %d\n", pack.N, pack.nobs, pack.p,
                threads);
    auto t0 = std::chrono::steady_clock::now();
    const SpMat C1 = assemble_C_uni(inverse.matrix, pack, 1.0 / params.se2, 1.0 / params.sa2);
    report_route("single-trait C", C1);
    const SpMat C2 = two_trait_C(inverse.matrix, pack, R0, G0);
    report_route("two-trait C", C2);
    std::printf("%-40s %10.2f s  peak %.0f MiB\n", "assembly and symbolic analyses", seconds_since(t0), peak_mib());
    if (!run) return 0;

    CSolver C;
    C.backend = MME_BACKEND_LDLT;
    t0 = std::chrono::steady_clock::now();
    if (!C.factorize(C2)) {
        std::printf("factorisation failed\n");
        return 2;
    }
    const double t_factor = seconds_since(t0);
    const double peak_factor = peak_mib();
    C.setup_point = {G0(0, 0), G0(1, 1)};
    Logger log("/dev/null");
    t0 = std::chrono::steady_clock::now();
    const BivarReliabilityStats stats =
        computeMMEBivariateReliability(C, 2 * pack.p, pack.N, G0(0, 0), G0(1, 1), log, C.setup_point);
    const double t_rel = seconds_since(t0);
    double mean1 = 0.0, mean2 = 0.0;
    for (Eigen::Index i = 0; i < stats.rel_t1.size(); ++i) {
        mean1 += stats.rel_t1(i);
        mean2 += stats.rel_t2(i);
    }
    if (stats.ok) {
        mean1 /= static_cast<double>(pack.N);
        mean2 /= static_cast<double>(pack.N);
    }
    std::printf("%-40s %10.2f s  peak %.0f MiB\n", "two-trait C factorisation", t_factor, peak_factor);
    std::printf("%-40s %10.2f s  (ok %d, mean reliability %.4f / %.4f)  peak %.0f MiB\n",
                "two-trait reliabilities (selected inverse)", t_rel, stats.ok, mean1, mean2, peak_mib());
    std::printf("%-40s %10.2f s\n", "factorisation + reliabilities", t_factor + t_rel);
    return stats.ok ? 0 : 2;
}
