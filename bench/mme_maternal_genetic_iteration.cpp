// One iteration of the sparse correlated maternal-genetic MME REML, timed in its
// parts, on given files (a pedigree's A-inverse and records with their dams), the
// solvers configured as `quennix --reml --MME --maternal-genetic` configures them
// by default: the set-up of the A-inverse solver, the start (the one-way analysis
// and the grid of five evaluations over the direct-maternal correlation), then
// what one iteration of the fit costs: the evaluation at its point (C set up,
// log|C|, y'Py, Py), the score and AI in the chosen trace mode, and one trial
// evaluation at the feasible Newton step; then what prediction adds: C set up
// anew, the BLUP and, under LDLT, both effects' PEVs from the selected inverse.
// For runs whose whole fit would take too long (1,000,000 animals under PCG),
// and to see where an iteration's time goes.
// Usage: mme_maternal_genetic_iteration <ainv-prefix> <phenotype-file> <trait-col> <dam-col> <factor-col>
//                                       <covariate-col> <ldlt|pcg> <hutch|fdiff> [threads] [blup]
//   columns 1-based, as on the command line of quennix; a covariate column of 0: none.
//   With "blup" only the BLUP, at the start values (no grid, no iteration).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "mme/unit_solves.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_maternal/maternal_genetic_mme_fit.h"
#include "reml_maternal/maternal_genetic_mme_run.h"
#include "reml_maternal/repeat_mme_fit.h"

using namespace quennix;

namespace {

using Clock = std::chrono::steady_clock;

void print_step(const char* what, Clock::time_point since, const std::string& note = "") {
    std::printf("%-44s %9.2f s  %s\n", what, seconds_since(since), note.c_str());
}

std::string point_text(const MaternalGeneticCovarianceParams& p) {
    char text[160];
    std::snprintf(text, sizeof text, "sa2 %.5g sm2 %.5g sam %.5g se2 %.5g", p.sa2, p.sm2, p.sam, p.se2);
    return text;
}

std::string pcg_text(const CSolver& C) {
    if (C.backend != MME_BACKEND_PCG) return "";
    return "  PCG iterations of the last C solve " + std::to_string(C.last_iters);
}

// What prediction adds after a fit at `at`: C set up anew and the BLUP, then
// under LDLT both effects' PEVs.
bool predict_and_report(const SpMat& Ainv, const DataPackRepeat1& pack, const MaternalGeneticCovarianceParams& at,
                        CSolver& C, Logger& log) {
    const auto predict = Clock::now();
    const BLUPSolMaternalGeneticCorr blup = solve_blup_maternal_genetic_corr(Ainv, pack, at, C);
    print_step("BLUP (C set up again)", predict, std::string(blup.ok ? "ok" : "failed") + pcg_text(C));
    if (C.backend == MME_BACKEND_LDLT && blup.ok) {
        const auto t0 = Clock::now();
        const RepeatabilityReliabilityStats rel =
            computeMMEMaternalGeneticReliability(C, pack.p, pack.N, at.sa2, at.sm2, log, {at.sa2, at.sm2, at.sam, at.se2});
        print_step("PEVs of both effects (selected inverse)", t0, rel.ok ? "ok" : "failed");
    }
    char note[64];
    std::snprintf(note, sizeof note, "peak %.0f MiB", peak_mib());
    print_step("prediction", predict, note);
    return blup.ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::cerr << "Usage: mme_maternal_genetic_iteration <ainv-prefix> <phenotype-file> <trait-col> <dam-col> "
                     "<factor-col> <covariate-col> <ldlt|pcg> <hutch|fdiff> [threads] [blup]\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string backend = argv[7], mode = argv[8];
    const int threads = argc > 9 ? std::stoi(argv[9]) : 8;
    const bool blup_only = argc > 10 && std::string(argv[10]) == "blup";
    omp_set_num_threads(threads);
    Logger log("/dev/null");

    auto t0 = Clock::now();
    const SparseMatrixWithIDs inverse = readSparseAinvBin(argv[1], std::cout);
    const int covariate = std::stoi(argv[6]);
    const DataPackRepeat1 records = read_maternal_genetic_with_covars_allow_missing(
        argv[2], inverse.ids, std::stoi(argv[3]) - 1, std::stoi(argv[4]) - 1, {std::stoi(argv[5]) - 1},
        covariate > 0 ? std::vector<int>{covariate - 1} : std::vector<int>{}, std::cout);
    std::printf("animals %d  records %d  dams with records %zu  fixed %d  threads %d  %s  %s\n", records.N,
                records.nobs, records.used_levels.size(), records.p, threads, backend.c_str(), mode.c_str());
    print_step("reading", t0);

    MMESolverSettings settings;  // the run's defaults
    settings.backend = backend == "pcg" ? MME_BACKEND_PCG : MME_BACKEND_LDLT;
    const TraceMode trace = mode == "fdiff" ? TRACE_FDIFF : TRACE_HUTCH;
    SparseInverseSolver Asolver;
    Asolver.backend = settings.backend;
    Asolver.use_float32 = settings.precision == PRECISION_FLOAT32 ? 1 : 0;
    Asolver.pcg_maxit = settings.pcg_maxit;
    Asolver.pcg_tol = settings.pcg_tol;
    Asolver.one_pass_block_products = true;  // as the run sets it
    t0 = Clock::now();
    if (!Asolver.factorize(inverse.matrix)) {
        std::printf("A-inverse set-up failed\n");
        return 2;
    }
    print_step("A-inverse solver set-up", t0);

    const MaternalGeneticMMEData data = standardise_maternal_genetic_pack(records);
    const DataPackRepeat1& pack = data.pack;
    const double s2 = data.units.variance(1.0);
    CSolver C;
    configure_csolver(C, settings);
    t0 = Clock::now();
    const ParamsRepeat1 anova = init_params_repeat1(records, log);
    MaternalGeneticCovarianceParams start;
    start.sa2 = std::max(1e-12, anova.sa2 / s2);
    start.sm2 = std::max(1e-12, anova.spe2 / s2);
    start.se2 = std::max(1e-12, anova.se2 / s2);
    start = enforce_pd_params_maternal_genetic_covariance(start, MATERNAL_GENETIC_CORR_FLOOR_FRACTION, pack.var_y);
    int grid_failures = 0;
    if (blup_only) {
        print_step("start: analysis of variance", t0, point_text(start));
        return predict_and_report(inverse.matrix, pack, start, C, log) ? 0 : 2;
    }
    const MaternalGeneticCovarianceParams best =
        pick_maternal_genetic_corr_start(start, pack.var_y, [&](const MaternalGeneticCovarianceParams& p, double& logL) {
            const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(inverse.matrix, pack, p, C, false);
            logL = e.logL;
            if (!e.ok) ++grid_failures;
            return e.ok;
        });
    print_step("start: analysis of variance and grid of 5", t0,
               point_text(best) + "  failed " + std::to_string(grid_failures));

    // One iteration as the driver runs it: the evaluation at its point with Py,
    // the score and AI there, and the trial at the step.
    const int probes = 48;
    const auto iteration = Clock::now();
    t0 = iteration;
    const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(inverse.matrix, pack, best, C, true);
    if (!e.ok) {
        std::printf("evaluation failed\n");
        return 2;
    }
    char note[160];
    std::snprintf(note, sizeof note, "logL %.6f  peak %.0f MiB", e.logL, peak_mib());
    print_step("evaluation (C set up, log|C|, y'Py, Py)", t0, note + pcg_text(C));

    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    t0 = Clock::now();
    if (!compute_score_AI_maternal_genetic_corr_dispatch(trace, inverse.matrix, Asolver, pack, best, C, e.Py, probes,
                                                         MATERNAL_GENETIC_CORR_FLOOR_FRACTION, score, AI)) {
        std::printf("score/AI failed\n");
        return 2;
    }
    std::snprintf(note, sizeof note, "|score| %.6g  peak %.0f MiB", score.norm(), peak_mib());
    print_step("score and AI", t0, note + pcg_text(C));

    const Repeat1Floors floors = repeat1_driver_floors(pack.var_y);
    const Eigen::VectorXd delta = AI.ldlt().solve(score);
    const double scale = maternal_genetic_corr_feasible_step_scale(best, delta, floors.fg, floors.fe);
    const MaternalGeneticCovarianceParams trial = enforce_pd_params_maternal_genetic_covariance(
        maternal_genetic_params(maternal_genetic_sigma(best) + scale * delta), MATERNAL_GENETIC_CORR_FLOOR_FRACTION,
        pack.var_y);
    t0 = Clock::now();
    const EvalResMaternalGeneticCorr t = eval_reml_maternal_genetic_corr(inverse.matrix, pack, trial, C, false);
    std::snprintf(note, sizeof note, "logL %.6f  step scale %.3g  ", t.logL, scale);
    print_step("trial evaluation (C set up, log|C|, y'Py)", t0, note + point_text(trial));
    if (!t.ok) {
        std::printf("trial evaluation failed\n");
        return 2;
    }
    std::snprintf(note, sizeof note, "peak %.0f MiB", peak_mib());
    print_step("one iteration (evaluation, score, AI, trial)", iteration, note);

    return predict_and_report(inverse.matrix, pack, trial, C, log) ? 0 : 2;
}
