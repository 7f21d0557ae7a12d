// Stage timings of the single-trait sparse MME REML on given files: one REML
// evaluation, the score and AI, one typical accepted line-search iteration (score
// and AI, the AI step, a trial evaluation and the evaluation with P y) and the
// BLUP solve, with one backend. Peak memory comes from the calling script.
// Usage: mme_bench <ainv-prefix> <phenotype-file> <ldlt|pcg> [threads] [what: reml|blup|all] [trace: hutch|exact]
//   The score's traces: 48 Hutchinson probes solved as one block (the default),
//   or exact (under ldlt from the selected inverse of C's factor).
#include <cblas.h>
#include <omp.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <iostream>
#include <string>

#include "mme/mme_solver_settings.h"
#include "mme/mme_uni_score.h"
#include "mme/mme_uni_step.h"
#include "numerics/sparse_cholesky.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_loader.h"

using namespace quennix;

namespace {

// CPU seconds of the whole process (all threads): on a shared machine the wall
// time also counts the other jobs, this does not.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "Usage: mme_bench <ainv-prefix> <phenotype-file> <ldlt|pcg> [threads] [reml|blup|all]\n";
        return 1;
    }
    const std::string backend_name = argv[3];
    const int threads = argc > 4 ? std::stoi(argv[4]) : 1;
    const std::string what = argc > 5 ? argv[5] : "all";
    const bool exact = argc > 6 && std::string(argv[6]) == "exact";
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);  // the supernodal factorisation runs in BLAS
    auto t0 = std::chrono::steady_clock::now();
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const DataPack1 pack = read_uni_with_covars_allow_missing(argv[2], inverse.ids, 1, {2}, {3}, std::cout);
    const double load = seconds_since(t0);

    // The solver settings of a run with default options.
    MMESolverSettings settings;
    settings.backend = backend_name == "pcg" ? MME_BACKEND_PCG : MME_BACKEND_LDLT;
    SparseInverseSolver Asolver;
    Asolver.backend = settings.backend;
    Asolver.use_float32 = 1;
    Asolver.pcg_maxit = settings.pcg_maxit;
    Asolver.pcg_tol = settings.pcg_tol;
    t0 = std::chrono::steady_clock::now();
    if (!Asolver.factorize(inverse.matrix)) return 2;
    const double ainv_setup = seconds_since(t0);
    if (settings.backend == MME_BACKEND_LDLT && what != "blup") {
        // The sparse Cholesky alone on the A-inverse: the ordering and symbolic
        // analysis once per pattern, then the numeric factorisation that every
        // parameter point repeats.
        SparseCholesky chol;
        t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        const bool first = chol.factorize(inverse.matrix);
        const double t_first = seconds_since(t0), c_first = cpu_seconds() - c0;
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_seconds();
        const bool again = chol.factorize(inverse.matrix);
        const double t_again = seconds_since(t0), c_again = cpu_seconds() - c0;
        std::printf("%-40s %10.2f s  (cpu %.2f s, ok %d)\n", "A-inverse: analysis + factorisation", t_first, c_first,
                    first);
        std::printf("%-40s %10.2f s  (cpu %.2f s, ok %d)\n", "A-inverse: numeric factorisation alone", t_again, c_again,
                    again);
    }
    CSolver C;
    configure_csolver(C, settings);
    const Params1 start = enforce_pd_params1(Params1{0.3 * pack.var_y, 0.7 * pack.var_y, true}, pack.var_y);

    std::printf("animals %d  records %d  fixed %d  backend %s  threads %d\n", pack.N, pack.nobs, pack.p,
                backend_name.c_str(), threads);
    std::printf("%-40s %10.2f s\n", "read inverse and phenotypes", load);
    std::printf("%-40s %10.2f s\n", "Ainv solver set-up", ainv_setup);
    if (what != "blup") {
        t0 = std::chrono::steady_clock::now();
        const EvalRes1 ev = eval_reml_uni(inverse.matrix, pack, start, C, true);
        std::printf("%-40s %10.2f s  (ok %d, logL %.3f)\n", "REML evaluation with P y", seconds_since(t0), ev.ok,
                    ev.logL);
        t0 = std::chrono::steady_clock::now();
        const double c_iteration = cpu_seconds();
        Eigen::VectorXd score, delta;
        Eigen::MatrixXd AI;
        const bool sc = compute_score_AI_uni_dispatch(exact ? TRACE_EXACT : TRACE_HUTCH, inverse.matrix, Asolver, pack,
                                                      start, C, ev.Py, 48, score, AI);
        const double t_score = seconds_since(t0);
        std::printf("%-40s %10.2f s  (ok %d, score %.6g %.6g, PCG iterations of the last block %d)\n",
                    exact ? "score and AI (exact traces)" : "score and AI (Hutchinson, 48 probes)", t_score, sc,
                    score(0), score(1), C.last_iters);
        solve_delta(AI, score, delta);
        Params1 next = start;
        next.sa2 += delta(0);
        next.se2 += delta(1);
        next = enforce_pd_params1(next, pack.var_y);
        t0 = std::chrono::steady_clock::now();
        const EvalRes1 trial = eval_reml_uni(inverse.matrix, pack, next, C, false);
        const EvalRes1 with_py = eval_reml_uni(inverse.matrix, pack, next, C, true);
        const double t_evals = seconds_since(t0);
        std::printf("%-40s %10.2f s  (trial ok %d, logL %.3f)\n", "trial evaluation + evaluation with P y", t_evals,
                    trial.ok && with_py.ok, with_py.logL);
        std::printf("%-40s %10.2f s  (cpu %.2f s)\n", "one REML iteration (line search)", t_score + t_evals,
                    cpu_seconds() - c_iteration);
    }
    if (what != "reml") {
        t0 = std::chrono::steady_clock::now();
        const BLUPSol1 blup = solve_blup_uni(inverse.matrix, pack, start, C);
        std::printf("%-40s %10.2f s  (ok %d, iterations %d, relres %.2e)\n", "BLUP solve", seconds_since(t0), blup.ok,
                    C.last_iters, C.last_relres);
    }
    return 0;
}
