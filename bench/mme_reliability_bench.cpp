// Reliabilities of every animal of a single-trait sparse MME (the diagonal of
// C^-1: under ldlt from the selected inverse of C's factor, under pcg from one
// factorisation within the memory budget or block PCG) on given files, with the coefficient matrix
// set up once at fixed variance components; also the BLUP solve before it, for
// scale. Prints the time of each stage and the peak resident memory.
// Usage: mme_reliability_bench <ainv-prefix> <phenotype-file> <ldlt|pcg> [threads] [animals-to-do]
//   animals-to-do limits the reliability stage to the last animals (PCG makes one
//   solve per animal); the full count is the default.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "mme/mme_solver_settings.h"
#include "core/run_log.h"
#include "mme/mme_uni_step.h"
#include "mme/unit_solves.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_loader.h"
#include "bench_timing.h"

using namespace quennix;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "Usage: mme_reliability_bench <ainv-prefix> <phenotype-file> <ldlt|pcg> [threads] [animals]\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    const std::string backend_name = argv[3];
    const int threads = argc > 4 ? std::stoi(argv[4]) : 1;
    omp_set_num_threads(threads);
    auto t0 = std::chrono::steady_clock::now();
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const DataPack1 pack = read_uni_with_covars_allow_missing(argv[2], inverse.ids, 1, {2}, {3}, std::cout);
    const int count = argc > 5 ? std::min(std::stoi(argv[5]), pack.N) : pack.N;
    std::printf("animals %d  records %d  fixed %d  backend %s  threads %d  reliabilities for %d animals\n", pack.N,
                pack.nobs, pack.p, backend_name.c_str(), threads, count);
    std::printf("%-40s %10.2f s\n", "read inverse and phenotypes", seconds_since(t0));

    // The solver settings of a run with default options.
    MMESolverSettings settings;
    settings.backend = backend_name == "pcg" ? MME_BACKEND_PCG : MME_BACKEND_LDLT;
    CSolver C;
    configure_csolver(C, settings);
    const Params1 params = enforce_pd_params1(Params1{0.3 * pack.var_y, 0.7 * pack.var_y, true}, pack.var_y);
    t0 = std::chrono::steady_clock::now();
    const BLUPSol1 blup = solve_blup_uni(inverse.matrix, pack, params, C);
    std::printf("%-40s %10.2f s  (ok %d)\n", "C set-up and BLUP solve", seconds_since(t0), blup.ok);
    std::printf("%-40s %10.0f MiB\n", "peak resident memory after it", peak_mib());
    if (!blup.ok) return 2;

    Logger log("/dev/null");
    t0 = std::chrono::steady_clock::now();
    const ReliabilityStats stats = computeMMEUnivariateReliability(C, pack.p + pack.N - count, count, params.sa2, log);
    const double t_rel = seconds_since(t0);
    double mean_rel = 0.0;
    for (Eigen::Index i = 0; i < stats.reliability.size(); ++i) mean_rel += stats.reliability(i);
    if (stats.reliability.size() > 0) mean_rel /= static_cast<double>(stats.reliability.size());
    std::printf("%-40s %10.2f s  (valid %d, mean reliability %.4f, %.3f ms per animal)\n", "reliabilities", t_rel,
                stats.valid, mean_rel, 1e3 * t_rel / count);
    std::printf("%-40s %10.0f MiB\n", "peak resident memory", peak_mib());
    return stats.valid ? 0 : 2;
}
