// The selected inverse of a single-trait sparse MME coefficient matrix C against
// its factorisation, on given files (a simulated pedigree's A-inverse and
// phenotypes, as for mme_reliability_bench), at each thread count given: time of
// C's set-up (assembly, ordering and factorisation) and of the selected inverse
// (C^-1 on the factor's pattern, so every animal's PEV), the largest difference
// of diag(C^-1) from the first thread count's, and the peak resident memory.
// Usage: selected_inverse_bench <ainv-prefix> <phenotype-file> [threads ...]
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "mme/mme_uni_model.h"
#include "mme/mme_uni_step.h"
#include "numerics/selected_inverse.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_loader.h"
#include "bench_timing.h"

using namespace quennix;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "Usage: selected_inverse_bench <ainv-prefix> <phenotype-file> [threads ...]\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> thread_counts;
    for (int a = 3; a < argc; ++a) thread_counts.push_back(std::stoi(argv[a]));
    if (thread_counts.empty()) thread_counts = {1};
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const DataPack1 pack = read_uni_with_covars_allow_missing(argv[2], inverse.ids, 1, {2}, {3}, std::cout);
    const Params1 params = enforce_pd_params1(Params1{0.3 * pack.var_y, 0.7 * pack.var_y, true}, pack.var_y);
    std::printf("animals %d  records %d  fixed %d\n", pack.N, pack.nobs, pack.p);

    Eigen::VectorXd first;
    for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        CSolver C;
        C.backend = MME_BACKEND_LDLT;
        auto t0 = std::chrono::steady_clock::now();
        if (!build_C_and_factorize_uni(inverse.matrix, pack, params, C, true)) {
            std::printf("factorisation failed\n");
            return 2;
        }
        const double t_factor = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        SelectedInverse Z;
        if (!C.cholesky.selected_inverse(threads, &Z)) return 2;
        const double t_inverse = seconds_since(t0);
        const Eigen::VectorXd d = Z.diagonal();
        if (first.size() == 0) first = d;
        const double differs = ((d - first).array() / first.array()).abs().maxCoeff();
        std::printf("threads %d  C set-up and factorisation %8.2f s  selected inverse %8.2f s  supernodes %lld "
                    "(widest %lld)  non-finite %lld  max rel diff of diag from first %.2e  peak %.0f MiB\n",
                    threads, t_factor, t_inverse, static_cast<long long>(Z.supernodes()),
                    static_cast<long long>(Z.widest_supernode()), static_cast<long long>(Z.non_finite()), differs,
                    peak_mib());
    }
    return 0;
}
