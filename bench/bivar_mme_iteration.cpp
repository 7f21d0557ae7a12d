// One iteration of the sparse two-trait MME REML, timed in its parts, on given
// files (a pedigree's A-inverse and two-trait phenotypes, one factor per trait):
// the set-up of the A-inverse solver, the first evaluation (with Py), then what
// an accepted iteration costs: the score and AI in the chosen trace mode, one
// trial evaluation (C set up at the trial, log|C|, y'Py) and its Py from the
// same set-up; then what prediction adds after a fit: C set up anew at the
// trial point, and the prediction stage of quennix (BLUP, .beta with the
// fixed effects' SEs, the Wald .anova, .ebv; with "rel" both traits' PEVs and
// reliabilities by the route the backend takes), with that stage's own peak
// memory. For runs whose whole fit would take too long (1,000,000 animals
// under PCG), and to see where an iteration's time goes. The trace mode
// "predict" skips the iteration (prediction at the start values), "eval" stops
// after the first evaluation. BIVAR_PCG_TOL in the environment sets the PCG
// tolerance of the C solves (default the program's 1e-6). BIVAR_PCG_PROFILE=1
// sets C up before the prediction stage (timed apart) and prints each PCG
// solve of the stage: its width, iterations, and the milliseconds per
// iteration in the product with C, the preconditioner and the rest (the
// vector work), and the Ritz values of the first unit column's solve. A
// solve is told by its unit right-hand sides, so solves from deflated starts
// (and their Lanczos runs) count as one: their totals hold.
// BIVAR_DEFLATION_TRIAL=1 with the profile compares zero and deflated starts
// on two blocks of unit columns before the stage. BIVAR_PRODUCT_REPEATS=n with
// the profile times n products with C and n preconditionings of one block of
// 8 columns instead of the stage (their fastest and median), to compare two
// builds of the operator on a noisy machine.
// Usage: bivar_mme_iteration <ainv-prefix> <phenotype-file> <trait1-col> <trait2-col> <factor1-col> <factor2-col>
//                            <ldlt|pcg> <hutch|exact|fdiff|predict|eval> [threads] [rel|norel|nopredict]
//                            [output-prefix]
//   columns 1-based, as on the command line of quennix; rel is the default
//   under LDLT, norel under PCG, nopredict skips the prediction stage; the
//   prediction's files go to output-prefix
//   (default a folder under /tmp, removed at the end).
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/two_trait_mme_predict.h"
#include "bench_timing.h"
#include "core/run_log.h"
#include "mme/mme_bivar_model.h"
#include "mme/beta_anova.h"
#include "mme/unit_solves.h"
#include "numerics/block_pcg.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_bivariate/bivar_mme_fit.h"

using namespace quennix;

namespace {

// Per PCG solve of the prediction stage: the first solve starts with the
// first call, each later one where the preconditioner is given unit columns
// (the right-hand sides of the unit-column solves); an iteration is one
// preconditioning (the start's included, the last iteration's left out).
struct SolveProfile {
    using Clock = std::chrono::steady_clock;
    int solves = 0;
    long width = 0, products = 0, preconditionings = 0;
    double product_s = 0.0, precondition_s = 0.0;
    Clock::time_point started;
    double total_wall = 0.0, total_product = 0.0, total_precondition = 0.0;
    long total_iterations = 0;
    // Column 0 of the first block of unit columns (solve 2): its r'z at each
    // preconditioning and p'Cp at each product, the CG coefficients from
    // which its Lanczos tridiagonal and Ritz values follow.
    std::vector<double> rz, pcp;
    bool tracking() const { return solves == 2 && (rz.empty() || rz.back() != 0.0); }
    void ritz_values() const {
        const std::size_t steps = std::min(rz.size() - (rz.empty() ? 0 : 1), pcp.size());
        if (steps < 2) return;
        Eigen::MatrixXd T = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(steps), static_cast<Eigen::Index>(steps));
        for (std::size_t k = 0; k < steps; ++k) {
            const double alpha = rz[k] / pcp[k];
            T(k, k) = 1.0 / alpha;
            if (k > 0) {
                const double alpha0 = rz[k - 1] / pcp[k - 1], beta0 = rz[k] / rz[k - 1];
                T(k, k) += beta0 / alpha0;
                T(k - 1, k) = T(k, k - 1) = std::sqrt(beta0) / alpha0;
            }
        }
        const Eigen::VectorXd theta = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(T, Eigen::EigenvaluesOnly).eigenvalues();
        std::printf("  Ritz values of the preconditioned C after %zu steps (column 0 of solve 2), smallest:", steps);
        for (Eigen::Index i = 0; i < std::min<Eigen::Index>(10, theta.size()); ++i) std::printf(" %.4g", theta(i));
        std::printf("; largest: %.4g %.4g %.4g; ratio %.1f\n", theta(theta.size() - 3), theta(theta.size() - 2),
                    theta(theta.size() - 1), theta(theta.size() - 1) / theta(0));
    }

    void start(long k) {
        flush();
        ++solves;
        width = k;
        products = preconditionings = 0;
        product_s = precondition_s = 0.0;
        started = Clock::now();
    }
    void flush() {
        if (solves == 0 || preconditionings == 0) return;
        if (solves == 2) ritz_values();
        const double wall = seconds_since(started);
        const long iterations = preconditionings;
        const double per = 1000.0 / std::max(1L, iterations);
        std::printf("  solve %3d: width %2ld  iterations %4ld  %7.2f s  ms/iteration %7.2f (C %6.2f, M %6.2f, "
                    "vectors %6.2f)\n",
                    solves, width, iterations, wall, wall * per, product_s * per, precondition_s * per,
                    (wall - product_s - precondition_s) * per);
        total_wall += wall;
        total_product += product_s;
        total_precondition += precondition_s;
        total_iterations += iterations;
        preconditionings = 0;
    }
    void summary() {
        flush();
        const double per = 1000.0 / std::max(1L, total_iterations);
        std::printf("  %d solves, %ld iterations, %.2f s: ms/iteration %.2f (C %.2f, M %.2f, vectors %.2f)\n", solves,
                    total_iterations, total_wall, total_wall * per, total_product * per, total_precondition * per,
                    (total_wall - total_product - total_precondition) * per);
    }
};

template <typename Op, typename... Args>
void timed(const Op& op, double& seconds, Args&&... args) {
    const auto t = SolveProfile::Clock::now();
    op(std::forward<Args>(args)...);
    seconds += seconds_since(t);
}

void profile_solves(CSolver& C, std::shared_ptr<SolveProfile> prof) {
    const VectorOperator vec = C.C_matvec;
    C.C_matvec = [vec, prof](const Eigen::VectorXd& in, Eigen::VectorXd& out) {
        timed(vec, prof->product_s, in, out);
        ++prof->products;
    };
    // Each block product and preconditioning: timed, counted, the first
    // column's p'Cp and r'z kept for the tracked solve.
    const auto after_product = [prof](double pcp) {
        ++prof->products;
        if (prof->tracking() && !prof->rz.empty()) prof->pcp.push_back(pcp);
    };
    const auto before_preconditioning = [prof](const Eigen::MatrixXd& in) {
        if (prof->solves == 0 || (in.col(0).array() != 0.0).count() == 1) prof->start(in.cols());
    };
    const auto after_preconditioning = [prof](double rz) {
        ++prof->preconditionings;
        if (prof->tracking()) prof->rz.push_back(rz);
    };
    const BlockOperator block = C.C_block_matvec;
    C.C_block_matvec = [block, prof, after_product](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
        timed(block, prof->product_s, in, out);
        after_product(in.col(0).dot(out.col(0)));
    };
    const BlockOperator precond = C.block_preconditioner;
    C.block_preconditioner = [precond, prof, before_preconditioning, after_preconditioning](const Eigen::MatrixXd& in,
                                                                                           Eigen::MatrixXd& out) {
        before_preconditioning(in);
        timed(precond, prof->precondition_s, in, out);
        after_preconditioning(in.col(0).dot(out.col(0)));
    };
    // The same operators with their dots, as the unit-column solves take them.
    if (const BlockOperatorWithDots block_dots = C.C_block_with_dots) {
        C.C_block_with_dots = [block_dots, prof, after_product](const Eigen::MatrixXd& in, Eigen::MatrixXd& out,
                                                                Eigen::VectorXd& dots) {
            timed(block_dots, prof->product_s, in, out, dots);
            after_product(dots[0]);
        };
    }
    if (const BlockOperatorWithDots precond_dots = C.preconditioner_with_dots) {
        C.preconditioner_with_dots = [precond_dots, prof, before_preconditioning, after_preconditioning](
                                         const Eigen::MatrixXd& in, Eigen::MatrixXd& out, Eigen::VectorXd& dots) {
            before_preconditioning(in);
            timed(precond_dots, prof->precondition_s, in, out, dots);
            after_preconditioning(dots[0]);
        };
    }
}

// The fastest and the median of n timings of the product with C and of the
// preconditioner on one random block of 8 columns.
void time_products(const CSolver& C, int n) {
    const Eigen::MatrixXd in = Eigen::MatrixXd::Random(C.n, 8);
    Eigen::MatrixXd out;
    for (const auto& [name, op] : {std::pair<const char*, const BlockOperator*>{"product with C", &C.C_block_matvec},
                                   {"preconditioner", &C.block_preconditioner}}) {
        std::vector<double> ms;
        (*op)(in, out);  // the work blocks faulted in
        for (int r = 0; r < n; ++r) {
            const auto t = std::chrono::steady_clock::now();
            (*op)(in, out);
            ms.push_back(1e3 * seconds_since(t));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%-40s fastest %7.2f ms  median %7.2f ms  (%d runs, width 8)\n", name, ms.front(),
                    ms[ms.size() / 2], n);
    }
}

// BIVAR_DEFLATION_TRIAL=1 (with the profile): whether starting the
// fixed-effect unit-column solves from the projection on a few approximate
// eigenvectors of the preconditioned C (Init-CG: x0 = U (U'CU)^-1 U'b) cuts
// their iterations. U: the Ritz vectors of the smallest Ritz values of one
// long PCG solve of C x = e_0 (its Lanczos vectors z_k / sqrt(r_k'z_k) kept).
// Prints the iterations of two blocks of unit columns from a zero start and
// from the deflated starts, to the same residual.
void deflation_trial(const CSolver& C, int p) {
    const BlockOperator& A = C.C_block_matvec;
    const BlockOperator& M = C.block_preconditioner;
    const Eigen::Index n = C.n;
    const auto start = std::chrono::steady_clock::now();
    Eigen::MatrixXd r = Eigen::MatrixXd::Zero(n, 1), z, d, q;
    r(0, 0) = 1.0;
    M(r, z);
    d = z;
    double rz = r.col(0).dot(z.col(0));
    std::vector<Eigen::VectorXd> V;
    std::vector<double> alpha, beta;
    for (int k = 0; k < 400; ++k) {
        V.push_back(((k % 2) ? -1.0 : 1.0) / std::sqrt(rz) * z.col(0));
        A(d, q);
        alpha.push_back(rz / d.col(0).dot(q.col(0)));
        r.col(0) -= alpha.back() * q.col(0);
        if (r.col(0).norm() < 1e-11) break;
        M(r, z);
        const double rz_next = r.col(0).dot(z.col(0));
        beta.push_back(rz_next / rz);
        rz = rz_next;
        d = z + beta.back() * d;
    }
    const Eigen::Index K = static_cast<Eigen::Index>(alpha.size());
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(K, K);
    for (Eigen::Index k = 0; k < K; ++k) {
        T(k, k) = 1.0 / alpha[k] + (k > 0 ? beta[k - 1] / alpha[k - 1] : 0.0);
        if (k + 1 < K) T(k, k + 1) = T(k + 1, k) = std::sqrt(beta[k]) / alpha[k];
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(T);
    std::printf("deflation trial: Lanczos of %ld steps in %.1f s; smallest Ritz values", static_cast<long>(K),
                seconds_since(start));
    for (int i = 0; i < 10 && i < K; ++i) std::printf(" %.5g", eig.eigenvalues()(i));
    std::printf("; largest %.5g\n", eig.eigenvalues()(K - 1));
    const int most = 8;
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(n, most), W;
    for (int i = 0; i < most; ++i)
        for (Eigen::Index k = 0; k < K; ++k) U.col(i) += eig.eigenvectors()(k, i) * V[static_cast<std::size_t>(k)];
    V.clear();
    A(U, W);
    const Eigen::MatrixXd G = U.transpose() * W;
    std::printf("  u'Cu of the Ritz vectors:");
    for (int i = 0; i < most; ++i) std::printf(" %.5g", G(i, i));
    std::printf("\n");
    const int w = std::min(p, fixed_effect_columns_per_block(static_cast<int>(n)));
    for (const int j0 : {0, p / 2}) {
        if (j0 + w > p) continue;
        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, w);
        for (int c = 0; c < w; ++c) E(j0 + c, c) = 1.0;
        for (const int kept : {0, 1, 2, 4, 8}) {
            Eigen::MatrixXd X;
            if (kept > 0) {
                const Eigen::MatrixXd Uk = U.leftCols(kept);
                X = Uk * G.topLeftCorner(kept, kept).ldlt().solve(Uk.middleRows(j0, w).transpose());
            }
            const auto t = std::chrono::steady_clock::now();
            const BlockPCGInfo info = pcg_solve_multi_rhs(A, M, E, X, C.pcg_maxit, C.pcg_tol);
            const int worst = *std::max_element(info.iters.begin(), info.iters.end());
            std::printf("  columns %d..%d, %d Ritz vectors: %ld column iterations (longest %d), %.2f s\n", j0,
                        j0 + w - 1, kept, static_cast<long>(info.column_steps), worst, seconds_since(t));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 9) {
        std::cerr << "Usage: bivar_mme_iteration <ainv-prefix> <phenotype-file> <trait1-col> <trait2-col> "
                     "<factor1-col> <factor2-col> <ldlt|pcg> <hutch|exact|fdiff|predict> [threads] [rel|norel] "
                     "[output-prefix]\n";
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string backend = argv[7], mode = argv[8];
    const int threads = argc > 9 ? std::stoi(argv[9]) : 8;
    const bool with_reliability = argc > 10 ? std::string(argv[10]) == "rel" : backend != "pcg";
    const bool predict_stage = !(argc > 10 && std::string(argv[10]) == "nopredict");
    std::string prefix = argc > 11 ? argv[11] : "";
    std::filesystem::path scratch;
    if (prefix.empty()) {
        scratch = std::filesystem::temp_directory_path() / ("bivar_mme_iteration." + std::to_string(getpid()));
        std::filesystem::create_directories(scratch);
        prefix = (scratch / "R").string();
    }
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
    auto solver_of_A = std::make_unique<SparseInverseSolver>();  // freed before the prediction, as by the route
    SparseInverseSolver& Asolver = *solver_of_A;
    Asolver.backend = b;
    Asolver.one_pass_block_products = true;  // as the route has it
    t0 = std::chrono::steady_clock::now();
    if (!Asolver.factorize(inverse.matrix)) {
        std::printf("A-inverse set-up failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s\n", "A-inverse solver set-up", seconds_since(t0));
    CSolver C;
    C.backend = b;
    C.inverse_may_spend_factor = true;  // as in the fit
    if (const char* tol = std::getenv("BIVAR_PCG_TOL")) {
        C.pcg_tol = std::stod(tol);
        C.pcg_maxit = 100000;
    }
    const Params2 start = bivar_mme_start_values(pack);
    Params2 trial = start;
    if (mode != "predict") {
    t0 = std::chrono::steady_clock::now();
    EvalRes2 e = eval_reml_bi(inverse.matrix, pack, start, C, true);
    if (!e.ok) {
        std::printf("first evaluation failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s  logL %.6f  (log|C| %.6f, y'Py %.6f)  peak %.0f MiB\n", "first evaluation (with Py)",
                seconds_since(t0), e.logL, C.logdet, e.yPy, peak_mib());
    if (mode == "eval") return 0;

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
    trial = enforce_pd_params2(params2_from_vector(params2_vector(start) + delta), pack.var_y1, pack.var_y2,
                                       PARAMS2_REL_FLOOR);
    if (!trial.ok) trial = start;
    t0 = std::chrono::steady_clock::now();
    EvalRes2 t = eval_reml_bi(inverse.matrix, pack, trial, C, false);
    std::printf("%-40s %9.2f s  logL %.6f\n", "trial evaluation", seconds_since(t0), t.logL);
    t0 = std::chrono::steady_clock::now();
    if (!t.ok || !apply_P_to_y_bi(pack, trial, C, t.Py)) {
        std::printf("trial evaluation or its Py failed\n");
        return 2;
    }
    std::printf("%-40s %9.2f s\n", "Py at the trial", seconds_since(t0));
    std::printf("%-40s %9.2f s  peak %.0f MiB\n", "one iteration (score, AI, trial, Py)", seconds_since(iteration),
                peak_mib());
    }

    if (!predict_stage) return 0;
    solver_of_A.reset();
    C.ok = false;  // as after a fit: the BLUP sets C up again
    C.C_matvec = nullptr;
    C.C_block_matvec = nullptr;
    C.block_preconditioner = nullptr;
    std::shared_ptr<SolveProfile> prof;
    if (const char* profile = std::getenv("BIVAR_PCG_PROFILE"); profile != nullptr && std::string(profile) == "1") {
        t0 = std::chrono::steady_clock::now();
        if (!build_C_and_factorize_bi(inverse.matrix, pack, trial, C, false)) {
            std::printf("set-up of C failed\n");
            return 2;
        }
        std::printf("%-40s %9.2f s\n", "set-up of C (outside the stage below)", seconds_since(t0));
        if (const char* trial = std::getenv("BIVAR_DEFLATION_TRIAL"); trial != nullptr && std::string(trial) == "1")
            deflation_trial(C, pack.p);
        if (const char* repeats = std::getenv("BIVAR_PRODUCT_REPEATS"); repeats != nullptr) {
            time_products(C, std::max(1, std::atoi(repeats)));
            return 0;
        }
        prof = std::make_shared<SolveProfile>();
        profile_solves(C, prof);
    }
    reset_stage_peak();
    const double before = stage_peak_mib();
    const auto predict = std::chrono::steady_clock::now();
    {
        std::ofstream(prefix + ".bivar_results.txt") << "Bivariate MME REML Analysis Results (benchmark)\n";
        Logger log(prefix + ".log");
        predict_bivar_mme(prefix, with_reliability, log, inverse.matrix, inverse.ids, pack, trial, C,
                          prefix + ".bivar_results.txt");
    }
    if (prof) prof->summary();
    std::printf("%-40s %9.2f s  stage peak %.0f MiB (%.0f MiB at its start)\n",
                with_reliability ? "prediction with reliabilities" : "prediction", seconds_since(predict),
                stage_peak_mib(), before);
    if (b == MME_BACKEND_LDLT)
        std::printf("%-40s %9.0f MiB\n", "factor of C (values)", 8.0 * static_cast<double>(C.cholesky.factor_values()) / (1024.0 * 1024.0));
    std::printf("%-40s %9.0f MiB\n", "process peak", peak_mib());
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
    return 0;
}
