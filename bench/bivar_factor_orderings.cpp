// The size of the sparse Cholesky factor of the two-trait MME coefficient
// matrix C under the fill-reducing orderings CHOLMOD offers, beside the
// single-trait C of the same data (trait 1's records alone), on given files (a
// pedigree's A-inverse and two-trait phenotypes). Per ordering: the factor's
// entries (before supernodal padding), its values in MiB, the factorisation's
// flops and the time of the analysis.
// Usage: bivar_factor_orderings <ainv-prefix> <phenotype-file> <trait1-col> <trait2-col> <factor1-col> <factor2-col> [animals]
//   columns 1-based, as on the command line of quennix. With `animals`, only
//   the two-trait C without its fixed-effect rows (the block the fixed
//   effects' Schur complement factorises), under the default, AMD and METIS.
#include <suitesparse/cholmod.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "mme/mme_bivar_model.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_repeat_loader.h"

using namespace quennix;

namespace {

struct Ordering {
    const char* name;
    int ordering;  // CHOLMOD_AMD, ... ; -1 for CHOLMOD's default choice
};

void analyse(const char* label, const char* name, SpMat& A, int ordering) {
    cholmod_common c;
    cholmod_start(&c);
    c.print = 0;
    c.supernodal = CHOLMOD_SUPERNODAL;
    if (ordering >= 0) {
        c.nmethods = 1;
        c.method[0].ordering = ordering;
    }
    cholmod_sparse a;
    a.nrow = a.ncol = static_cast<size_t>(A.rows());
    a.nzmax = static_cast<size_t>(A.nonZeros());
    a.p = A.outerIndexPtr();
    a.i = A.innerIndexPtr();
    a.nz = nullptr;
    a.x = A.valuePtr();
    a.z = nullptr;
    a.stype = -1;
    a.itype = CHOLMOD_INT;
    a.xtype = CHOLMOD_REAL;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;
    const auto t0 = std::chrono::steady_clock::now();
    cholmod_factor* L = cholmod_analyze(&a, &c);
    const double t = seconds_since(t0);
    if (!L) {
        // Beyond CHOLMOD's 32-bit indices the ordering's counts are still had.
        std::printf("%-12s %-8s analysis failed (status %d)  lnz %14.0f (%9.1f MiB)  flops %10.3g  %6.2f s\n", label,
                    name, c.status, c.lnz, 8.0 * c.lnz / 1048576.0, c.fl, t);
    } else {
        const double values = L->is_super ? static_cast<double>(L->xsize) : c.lnz;
        static const char* names[] = {"natural", "given", "amd", "metis", "nesdis", "colamd", "postord"};
        const int sel = c.method[c.selected].ordering;
        std::printf("%-12s %-8s n %9zu  lnz %14.0f  padded %14.0f (%9.1f MiB)  flops %10.3g  chose %-7s  %6.2f s\n",
                    label, name, L->n, c.lnz, values, 8.0 * values / 1048576.0, c.fl,
                    sel >= 0 && sel < 7 ? names[sel] : "?", t);
        cholmod_free_factor(&L, &c);
    }
    cholmod_finish(&c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr << "Usage: bivar_factor_orderings <ainv-prefix> <phenotype-file> <trait1-col> <trait2-col> "
                     "<factor1-col> <factor2-col>\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const DataPack2 pack = read_bivar_with_covars_allow_missing(
        argv[2], inverse.ids, std::stoi(argv[3]) - 1, std::stoi(argv[4]) - 1, {std::stoi(argv[5]) - 1},
        {std::stoi(argv[6]) - 1}, {}, {}, std::cout);
    std::printf("animals %d  records %d (trait 1 %d, trait 2 %d, both %d)  fixed %d  Ainv entries %lld\n", pack.N,
                pack.nobs, pack.n_trait1, pack.n_trait2, pack.n_both, pack.p,
                static_cast<long long>(inverse.matrix.nonZeros()));
    Params2 q;
    q.sa1 = 0.3, q.sa2 = 0.4, q.sa12 = 0.17, q.se1 = 0.7, q.se2 = 0.6, q.se12 = 0.19;
    SpMat C = assemble_C_bi(inverse.matrix, pack, q);
    const std::int64_t p = pack.p, N = pack.N;
    if (argc > 7 && std::string(argv[7]) == "animals") {
        SpMat R = C.bottomRightCorner(C.rows() - p, C.cols() - p);
        R.makeCompressed();
        C = SpMat();
        for (const Ordering& o : {Ordering{"default", -1}, Ordering{"amd", CHOLMOD_AMD}, Ordering{"metis", CHOLMOD_METIS}})
            analyse("animals", o.name, R, o.ordering);
        std::printf("peak %.0f MiB\n", peak_mib());
        return 0;
    }
    // Trait 1 alone: its fixed columns and the first block of animals.
    std::int64_t p1 = 0;
    for (const std::string& name : pack.beta_names) p1 += name.compare(0, 3, "T1:") == 0;
    std::vector<int> keep;
    for (std::int64_t i = 0; i < p1; ++i) keep.push_back(static_cast<int>(i));
    for (std::int64_t j = 0; j < N; ++j) keep.push_back(static_cast<int>(p + j));
    std::vector<int> where(static_cast<std::size_t>(C.rows()), -1);
    for (std::size_t k = 0; k < keep.size(); ++k) where[static_cast<std::size_t>(keep[k])] = static_cast<int>(k);
    std::vector<Eigen::Triplet<double, int>> t1;
    for (Eigen::Index j = 0; j < C.outerSize(); ++j)
        for (SpMat::InnerIterator it(C, j); it; ++it)
            if (where[it.row()] >= 0 && where[j] >= 0) t1.emplace_back(where[it.row()], where[j], it.value());
    SpMat C1(static_cast<Eigen::Index>(keep.size()), static_cast<Eigen::Index>(keep.size()));
    C1.setFromTriplets(t1.begin(), t1.end());
    C1.makeCompressed();

    const Ordering orderings[] = {{"default", -1}, {"amd", CHOLMOD_AMD}, {"metis", CHOLMOD_METIS},
                                  {"nesdis", CHOLMOD_NESDIS}};
    for (const Ordering& o : orderings) analyse("single-trait", o.name, C1, o.ordering);
    for (const Ordering& o : orderings) analyse("two-trait", o.name, C, o.ordering);

    std::printf("peak %.0f MiB\n", peak_mib());
    return 0;
}
