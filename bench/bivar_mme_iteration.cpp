// One iteration of the sparse two-trait MME REML, timed in its parts, on given
// files (a pedigree's A-inverse and two-trait phenotypes, one factor per trait):
// the set-up of the A-inverse solver, the first evaluation (with Py), then what
// an accepted iteration costs: the score and AI in the chosen trace mode, one
// trial evaluation (C set up at the trial, log|C|, y'Py) and its Py from the
// same set-up; then what prediction adds after a fit: C set up anew at the
// trial point, the BLUP and, under LDLT, both traits' PEVs from the selected
// inverse. For runs whose whole fit would take too long (1,000,000 animals
// under PCG), and to see where an iteration's time goes.
// Usage: bivar_mme_iteration <ainv-prefix> <phenotype-file> <trait1-col> <trait2-col> <factor1-col> <factor2-col>
//                            <ldlt|pcg> <hutch|exact|fdiff> [threads]
//   columns 1-based, as on the command line of quennix.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench_timing.h"
#include "core/run_log.h"
#include "mme/mme_bivar_model.h"
#include "mme/unit_solves.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_bivariate/bivar_mme_fit.h"

using namespace quennix;

int main(int argc, char** argv) {
    if (argc < 9) {
        std::cerr << "Usage: bivar_mme_iteration <ainv-prefix> <phenotype-file> <trait1-col> <trait2-col> "
                     "<factor1-col> <factor2-col> <ldlt|pcg> <hutch|exact|fdiff> [threads]\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string backend = argv[7], mode = argv[8];
    const int threads = argc > 9 ? std::stoi(argv[9]) : 8;
    omp_set_num_threads(threads);
    auto t0 = std::chrono::steady_clock::now();
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const DataPack2 pack = read_bivar_with_covars_allow_missing(
        argv[2], inverse.ids, std::stoi(argv[3]) - 1, std::stoi(argv[4]) - 1, {std::stoi(argv[5]) - 1},
        {std::stoi(argv[6]) - 1}, {}, {}, std::cout);
    std::printf("animals %d  records %d (trait 1 %d, trait 2 %d, both %d)  fixed %d  threads %d  %s  %s\n", pack.N,
                pack.nobs, pack.n_trait1, pack.n_trait2, pack.n_both, pack.p, threads, backend.c_str(), mode.c_str());
    std::printf("%-40s %9.2f s\n", "reading", seconds_since(t0));

    const MMESolverBackend b = backend == "pcg" ? MME_BACKEND_PCG : MME_BACKEND_LDLT;
    const TraceMode trace = mode == "exact" ? TRACE_EXACT : mode == "fdiff" ? TRACE_FDIFF : TRACE_HUTCH;
    SparseInverseSolver Asolver;
    Asolver.backend = b;
    t0 = std::chrono::steady_clock::now();
    if (!Asolver.factorize(inverse.matrix)) {
        std::printf("A-inverse set-up failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s\n", "A-inverse solver set-up", seconds_since(t0));
    CSolver C;
    C.backend = b;
    C.inverse_may_spend_factor = true;  // as in the fit
    const Params2 start = bivar_mme_start_values(pack);
    t0 = std::chrono::steady_clock::now();
    EvalRes2 e = eval_reml_bi(inverse.matrix, pack, start, C, true);
    if (!e.ok) {
        std::printf("first evaluation failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s  logL %.6f  peak %.0f MiB\n", "first evaluation (with Py)", seconds_since(t0), e.logL,
                peak_mib());

    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    BivarHutchScoreDiag diag;
    const auto iteration = std::chrono::steady_clock::now();
    t0 = iteration;
    if (!compute_score_AI_bi_dispatch(trace, Asolver, inverse.matrix, pack, start, C, e.Py, 48, score, AI, &diag)) {
        std::printf("score/AI failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s  |score| %.6g  mcSE %.4g  PCG iterations of the last C solve %d  peak %.0f MiB\n",
                "score and AI", seconds_since(t0), score.norm(), diag.mc_score_se_max, C.last_iters, peak_mib());
    Eigen::VectorXd delta;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(AI);
    delta = ldlt.solve(score);
    Params2 trial = enforce_pd_params2(params2_from_vector(params2_vector(start) + delta), pack.var_y1, pack.var_y2,
                                       PARAMS2_REL_FLOOR);
    if (!trial.ok) trial = start;
    t0 = std::chrono::steady_clock::now();
    EvalRes2 t = eval_reml_bi(inverse.matrix, pack, trial, C, false);
    std::printf("%-40s %9.2f s  logL %.6f\n", "trial evaluation", seconds_since(t0), t.logL);
    t0 = std::chrono::steady_clock::now();
    if (!t.ok || !apply_P_bi(pack, trial, C, pack.y, t.Py)) {
        std::printf("trial evaluation or its Py failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s\n", "Py at the trial", seconds_since(t0));
    std::printf("%-40s %9.2f s  peak %.0f MiB\n", "one iteration (score, AI, trial, Py)", seconds_since(iteration),
                peak_mib());

    C.ok = false;  // as after a fit: the BLUP sets C up again
    const auto predict = std::chrono::steady_clock::now();
    const BLUPSol2 blup = solve_blup_bi(inverse.matrix, pack, trial, C);
    std::printf("%-40s %9.2f s  %s\n", "BLUP (C set up again)", seconds_since(predict), blup.ok ? "ok" : "failed");
    if (b == MME_BACKEND_LDLT && blup.ok) {
        t0 = std::chrono::steady_clock::now();
        Logger log("/dev/null");
        C.inverse_may_spend_factor = true;
        const BivarReliabilityStats rel =
            computeMMEBivariateReliability(C, pack.p, pack.N, trial.sa1, trial.sa2, log, params2_point(trial));
        std::printf("%-40s %9.2f s  %s\n", "PEVs of both traits (selected inverse)", seconds_since(t0),
                    rel.ok ? "ok" : "failed");
    }
    std::printf("%-40s %9.2f s  peak %.0f MiB\n", "prediction", seconds_since(predict), peak_mib());
    return 0;
}
