// The sparse random-regression test-day REML on a simulated national herd:
// cows with ten test days each, a pedigree of the cows and their ancestors
// (A-inverse by Henderson's rules), herd-test-day groups, Legendre order 2
// (b = 3) and three residual DIM classes. Prints the set-up time (reading,
// the sparse data set, the first evaluation with its ordering and symbolic
// analysis), a second evaluation, one score and AI, and with a fit its
// iterations and seconds per iteration, beside peak memory, PCG iterations and
// probes. With predict=1, after the fit (or at the starting point without
// one), the BLUP, the coefficient reliabilities of every animal from the
// selected inverse and the fixed-effect report (.beta/.anova, from that
// inverse), with the factor's size and the peak memory; a failure there,
// running out of memory included, is printed with the peak reached.
//
// Two designs. herd (the default): as in national data, the cows sit in herds
// of about cows / herds each (herds = htd-levels / 10), a cow's ten test days
// fall on her herd's ten test dates (one HTD level each), her dam is a female
// of her herd, and every sire is one of N / 100 AI bulls used across herds
// (the later bulls are sons of earlier ones). random (the earlier design):
// every test day falls in an HTD level drawn across the whole population, the
// first tenth of the pedigree are sires and dams are drawn from any earlier
// animal; its factor of C is far beyond memory at 1,000,000 records.
//
// Usage: sparse_test_day_rr_bench <cows> <pedigree> <htd-levels> <ldlt|pcg> <fdiff|hutch> [fit=0] [threads=8]
//        [predict=0] [max-iter=30] [check=0] [design=herd|random]
// (fit=-1 with predict=1: no evaluation or score, the prediction alone at the
// starting point; fit=-1 with predict=2: only C, the symbolic analysis of its
// factor as the reliabilities' route counts it, and one numeric factorisation,
// at the starting point; predict=3: as 1 without the fixed-effect report;
// predict=4: the BLUP and the fixed-effect report alone, as a run without
// --reliability, the report taking what it needs of C^-1 itself.) With check=1 (finite differences) the score is computed
// again the plain way, C assembled afresh and set up on the one solver
// at every point, and its time and whether it equals the fast score bit for bit
// are printed.
#include <cblas.h>
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "core/output_file.h"
#include "core/run_log.h"
#include "mme/beta_anova.h"
#include "mme/mme_solver_settings.h"
#include "numerics/sparse_cholesky.h"
#include "numerics/random_draws.h"
#include "pedigree/ainv.h"
#include "testday/rr_theta.h"
#include "testday/sparse_rr_evaluation.h"
#include "testday/sparse_rr_fit.h"
#include "testday/sparse_rr_model.h"
#include "testday/sparse_rr_predict.h"
#include "testday/sparse_rr_score.h"
#include "testday/test_day_data.h"

using namespace quennix;

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "Usage: %s <cows> <pedigree> <htd-levels> <ldlt|pcg> <fdiff|hutch> [fit=0] [threads=8] "
                     "[predict=0] [max-iter=30] [check=0] [design=herd|random]\n",
                     argv[0]);
        return 1;
    }
    const int cows = std::atoi(argv[1]), N = std::atoi(argv[2]), htd_levels = std::atoi(argv[3]);
    const MMESolverBackend backend = std::string(argv[4]) == "pcg" ? MME_BACKEND_PCG : MME_BACKEND_LDLT;
    const TraceMode mode = std::string(argv[5]) == "hutch" ? TRACE_HUTCH : TRACE_FDIFF;
    const bool fit = argc > 6 && std::atoi(argv[6]) > 0;
    // fit=-1 with predict=1: the prediction alone at the starting point.
    const bool predict_only = argc > 8 && std::atoi(argv[6]) < 0 && std::atoi(argv[8]) != 0;
    const int threads = argc > 7 ? std::atoi(argv[7]) : 8;
    const bool predict = argc > 8 && std::atoi(argv[8]) != 0;
    const int max_iter = argc > 9 ? std::atoi(argv[9]) : 30;
    const bool check = argc > 10 && std::atoi(argv[10]) != 0;
    const bool count_only = predict_only && std::atoi(argv[8]) == 2;
    // predict=3: the BLUP and the reliabilities without the fixed-effect report
    // (under PCG a HTD factor's Wald block off the factor's pattern is solved
    // column by column, hours at 1,000,000 records).
    const bool fixed_report = !(argc > 8 && std::atoi(argv[8]) == 3);
    const bool reliability_step = !(argc > 8 && std::atoi(argv[8]) == 4);
    if (cows < 10 || N < cows || htd_levels < 1) return 1;
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);

    // The ten test dates of a herd, one HTD level each.
    constexpr int TEST_DATES = 10;
    const bool herd_design = !(argc > 11 && std::string(argv[11]) == "random");
    const int herds = std::max(1, htd_levels / TEST_DATES);
    std::mt19937_64 gen(20260430);
    PolarNormal normal;
    std::vector<std::int32_t> sire(static_cast<std::size_t>(N), -1), dam(static_cast<std::size_t>(N), -1);
    const auto draw_below = [&gen](std::int64_t n) { return static_cast<std::int32_t>(gen() % static_cast<std::uint64_t>(n)); };
    std::vector<int> herd_of_cow(static_cast<std::size_t>(cows));
    for (int c = 0; c < cows; ++c)
        herd_of_cow[static_cast<std::size_t>(c)] = static_cast<int>(std::int64_t{c} * herds / cows);
    if (herd_design && N < cows + 2 * std::max(1, N / 100)) {
        std::fprintf(stderr, "the herd design needs a pedigree above cows + 2 N / 100 animals\n");
        return 1;
    }
    if (herd_design) {
        // Bulls first (the second half sons of earlier bulls), then the
        // unrecorded females dealt to the herds in turn (the first tenth
        // founders, the others by a bull and, four times in five, an earlier
        // female of their herd), then the cows, by a bull out of a female of
        // their own herd four times in five.
        const int bulls = std::max(1, N / 100);
        const int females = N - cows - bulls;
        for (int i = std::max(1, bulls / 2); i < bulls; ++i) sire[static_cast<std::size_t>(i)] = draw_below(i);
        std::vector<std::vector<std::int32_t>> herd_females(static_cast<std::size_t>(herds));
        for (int j = 0; j < females; ++j) {
            const int i = bulls + j;
            auto& herd = herd_females[static_cast<std::size_t>(j % herds)];
            if (j >= females / 10) {
                sire[static_cast<std::size_t>(i)] = draw_below(bulls);
                if (!herd.empty() && gen() % 5 != 0) dam[static_cast<std::size_t>(i)] = herd[static_cast<std::size_t>(draw_below(static_cast<std::int64_t>(herd.size())))];
            }
            herd.push_back(i);
        }
        for (int c = 0; c < cows; ++c) {
            const int i = N - cows + c;
            const auto& herd = herd_females[static_cast<std::size_t>(herd_of_cow[static_cast<std::size_t>(c)])];
            sire[static_cast<std::size_t>(i)] = draw_below(bulls);
            if (!herd.empty() && gen() % 5 != 0) dam[static_cast<std::size_t>(i)] = herd[static_cast<std::size_t>(draw_below(static_cast<std::int64_t>(herd.size())))];
        }
    } else {
        // The last `cows` animals are the cows; everyone after the first tenth
        // has a sire among the first tenth and, four times in five, a dam among
        // the earlier animals.
        const int founders = std::max(1, N / 10);
        for (int i = founders; i < N; ++i) {
            sire[static_cast<std::size_t>(i)] = draw_below(founders);
            if (gen() % 5 != 0) dam[static_cast<std::size_t>(i)] = founders + draw_below(i - founders + 1);
            if (dam[static_cast<std::size_t>(i)] == i) dam[static_cast<std::size_t>(i)] = -1;
        }
    }
    const SpMat Ainv = ainv_from_parent_positions(sire, dam).cast<double>();
    std::vector<std::string> ids(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ids[static_cast<std::size_t>(i)] = "C" + std::to_string(i);

    // Genetic curves passed down the pedigree (half of each parent's plus
    // Mendelian sampling), PE curves and residuals.
    const double ka[3] = {9.0, 2.0, 0.5}, kpe[3] = {12.0, 3.0, 1.0};
    std::vector<double> u(static_cast<std::size_t>(3 * N));
    for (int i = 0; i < N; ++i)
        for (int k = 0; k < 3; ++k) {
            const int s = sire[static_cast<std::size_t>(i)], d = dam[static_cast<std::size_t>(i)];
            const double parents = 0.5 * ((s >= 0 ? u[3 * s + k] : 0.0) + (d >= 0 ? u[3 * d + k] : 0.0));
            const double ms = std::sqrt(ka[k] * (1.0 - 0.25 * ((s >= 0) + (d >= 0))));
            u[static_cast<std::size_t>(3 * i + k)] = parents + ms * normal.draw(gen);
        }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("sparse_test_day_rr_bench_" + std::to_string(getpid()) + ".txt")).string();
    {
        std::ofstream out(path);
        out << "ID\tyield\tDIM\tHTD\tage\n";
        for (int c = 0; c < cows; ++c) {
            const int animal = N - cows + c;
            double pe[3];
            for (int k = 0; k < 3; ++k) pe[k] = std::sqrt(kpe[k]) * normal.draw(gen);
            for (int t = 0; t < 10; ++t) {
                const int dim = 5 + 30 * t + static_cast<int>(gen() % 30);
                const double x = 2.0 * (dim - 5) / 300.0 - 1.0;
                const double phi[3] = {1.0, x, 0.5 * (3 * x * x - 1)};
                double y = 30.0 - 0.03 * dim + 5.0 * normal.draw(gen);
                for (int k = 0; k < 3; ++k) y += phi[k] * (u[static_cast<std::size_t>(3 * animal + k)] + pe[k]);
                const int htd = herd_design ? herd_of_cow[static_cast<std::size_t>(c)] * TEST_DATES + t
                                            : static_cast<int>(gen() % static_cast<std::uint64_t>(htd_levels));
                y += 0.5 * (htd % 7);
                out << ids[static_cast<std::size_t>(animal)] << '\t' << y << '\t' << dim << "\tH" << htd << '\t'
                    << 2.0 + normal.draw(gen) << '\n';
            }
        }
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point t = Clock::now();
    std::ostringstream counts;
    const DenseTestDayRRData data = read_test_day_rr_dense_data(path, ids, 1, 2, 3, {3}, {4}, 2, {60, 200}, counts, true);
    std::filesystem::remove(path);
    const SparseTestDayRRData sdata = make_sparse_test_day_rr_data(data);
    const double read_seconds = seconds_since(t);

    MMESolverSettings settings;
    settings.backend = backend;
    CSolver C;
    configure_csolver(C, settings);
    SparseInverseSolver Asolver;
    Asolver.backend = backend;
    Asolver.use_float32 = 1;
    if (!Asolver.factorize(Ainv)) return 2;
    const Eigen::VectorXd theta = initial_rr_theta(data.n_coef, data.var_y, data.n_classes);
    // The BLUP, the reliabilities and the fixed-effect report at (Ka, Kpe,
    // residuals), each with its seconds and the peak memory after it; the
    // reliability log's route and factor lines are echoed. A failure (out of
    // memory included) is printed with the peak reached, not thrown.
    const auto predict_once = [&](const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid) {
        Clock::time_point tp = Clock::now();
        const BLUPSolTestDayRR blup = solve_blup_test_day_rr_uni(Ainv, sdata, Ka, Kpe, resid, C);
        const double blup_seconds = seconds_since(tp);
        const double factor_mib =
            backend == MME_BACKEND_LDLT ? 8.0 * C.cholesky.analysed_entries() / (1024.0 * 1024.0) : 0.0;
        std::printf("predict: blup_ok=%d blup=%.2fs pcg_iters=%d factor=%.0fMiB peak=%.0fMiB\n", blup.ok ? 1 : 0,
                    blup_seconds, C.last_iters, factor_mib, peak_mib());
        std::fflush(stdout);
        if (!blup.ok) return false;
        // The route and factor lines of a step's log, echoed.
        const auto echo_routes = [](const std::string& log_path) {
            std::ifstream lines(log_path);
            for (std::string line; std::getline(lines, line);)
                if (line.find("Route") != std::string::npos || line.find("factor") != std::string::npos ||
                    line.find("Wald") != std::string::npos)
                    std::printf("  log:%s\n", line.c_str());
            std::filesystem::remove(log_path);
        };
        SelectedInverse inverse;
        bool ok = true;
        if (reliability_step) {
            const std::string rel_log = path + ".rel.log";
            Logger log(rel_log);
            tp = Clock::now();
            const TestDayRRReliabilityStats st =
                computeMMETestDayRRReliability(C, sdata, Ka, Kpe, resid, log, &inverse);
            const double rel_seconds = seconds_since(tp);
            log.close();
            echo_routes(rel_log);
            std::printf("reliability: ok=%d seconds=%.2f animals=%d peak=%.0fMiB\n", st.ok ? 1 : 0, rel_seconds,
                        st.n_ids, peak_mib());
            std::fflush(stdout);
            ok = st.ok;
        }
        if (!fixed_report) return ok;
        const std::string fixed_log = path + ".fixed.log";
        tp = Clock::now();
        bool anova = false;
        {
            Logger log(fixed_log);
            OutputSet files;  // never committed: the files are not kept
            std::ostringstream tables;
            const int order = static_cast<int>(test_day_rr_mme_dimension(sdata));
            anova = write_beta_and_anova_from_solver(files, path + ".fixed", sdata.fixed_names, blup.beta, C,
                                                     sdata.n_fixed, order, resid.mean(),
                                                     std::max(1, sdata.n_records - sdata.n_fixed), tables, log, 1.0,
                                                     &inverse);
            // The ANOVA rows (NA when a test could not be had).
            std::istringstream rows(tables.str());
            bool in_anova = false;
            for (std::string line; std::getline(rows, line);) {
                if (line.find("Analysis of variance") != std::string::npos) in_anova = true;
                if (in_anova) std::printf("  anova:%s\n", line.c_str());
            }
            log.close();
        }
        const double fixed_seconds = seconds_since(tp);
        echo_routes(fixed_log);
        std::printf("fixed effects: p=%d anova=%d seconds=%.2f peak=%.0fMiB\n", sdata.n_fixed, anova ? 1 : 0,
                    fixed_seconds, peak_mib());
        std::fflush(stdout);
        return ok;
    };
    const auto prediction = [&](const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid) {
        try {
            return predict_once(Ka, Kpe, resid);
        } catch (const std::exception& ex) {
            std::printf("predict: failed (%s) peak=%.0fMiB\n", ex.what(), peak_mib());
            std::fflush(stdout);
            return false;
        }
    };
    if (predict_only) {
        Eigen::MatrixXd Ka, Kpe;
        Eigen::VectorXd resid(data.n_classes);
        if (!unpack_rr_theta(theta, data.n_coef, Ka, Kpe, resid)) return 2;
        std::printf("records=%d ids=%d p=%d dim=%lld backend=%s design=%s threads=%d read=%.2fs (%s)\n",
                    sdata.n_records, sdata.n_ids, sdata.n_fixed,
                    static_cast<long long>(test_day_rr_mme_dimension(sdata)), argv[4],
                    herd_design ? "herd" : "random", threads, read_seconds,
                    count_only ? "factor only" : "prediction only");
        std::fflush(stdout);
        if (count_only) {
            // What the reliabilities' route weighs before it factors C.
            Eigen::MatrixXd Ka_inv, Kpe_inv;
            Eigen::VectorXd w;
            if (!rr_spd_inverse(Ka, Ka_inv) || !rr_spd_inverse(Kpe, Kpe_inv) || !rr_record_weights(sdata, resid, w))
                return 2;
            const double data_peak = peak_mib();
            t = Clock::now();
            const SpMat Cmat = assemble_C_test_day_rr(Ainv, sdata, Ka_inv, Kpe_inv, w);
            const double assemble_seconds = seconds_since(t);
            const double assemble_peak = peak_mib();
            t = Clock::now();
            SparseCholesky factor;
            const std::int64_t entries = factor.analyse(Cmat);
            std::printf("count: C_nonzeros=%lld peak_before_assembly=%.0fMiB assemble=%.2fs peak_after_assembly=%.0fMiB "
                        "analyse=%.2fs factor_entries=%lld factor=%.1fMiB counted=%.1fMiB peak=%.0fMiB\n",
                        static_cast<long long>(Cmat.nonZeros()), data_peak, assemble_seconds, assemble_peak,
                        seconds_since(t),
                        static_cast<long long>(entries), 8.0 * static_cast<double>(entries) / (1024.0 * 1024.0),
                        8.0 * factor.analysed_entries() / (1024.0 * 1024.0), peak_mib());
            std::fflush(stdout);
            if (entries < 0) return 2;
            // One numeric factorisation on the analysis, the unit the
            // reliabilities' time is weighed in.
            t = Clock::now();
            const bool factored = factor.factorize(Cmat);
            std::printf("factorise: ok=%d seconds=%.2f factor_values=%.1fMiB peak=%.0fMiB\n", factored ? 1 : 0,
                        seconds_since(t), 8.0 * static_cast<double>(factor.factor_values()) / (1024.0 * 1024.0),
                        peak_mib());
            return factored ? 0 : 2;
        }
        return prediction(Ka, Kpe, resid) ? 0 : 2;
    }
    t = Clock::now();
    TestDayRRSparseEval e = eval_test_day_rr_sparse(sdata, Ainv, theta, C, true);
    const double first_eval = seconds_since(t);
    const int pcg_iters = C.last_iters;
    t = Clock::now();
    e = eval_test_day_rr_sparse(sdata, Ainv, theta, C, true);
    const double second_eval = seconds_since(t);
    if (!e.ok) {
        std::fprintf(stderr, "evaluation failed\n");
        return 2;
    }
    std::printf("set-up: first_eval=%.2fs eval=%.2fs factor=%.0fMiB peak=%.0fMiB\n", first_eval, second_eval,
                backend == MME_BACKEND_LDLT ? 8.0 * static_cast<double>(C.cholesky.factor_values()) / (1024.0 * 1024.0)
                                            : 0.0,
                peak_mib());
    std::fflush(stdout);
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    TestDayRRHutchScoreDiag diag;
    TestDayRRFDWorkspace workspace;
    t = Clock::now();
    const bool ok = compute_score_ai_test_day_rr_sparse_dispatch(mode, sdata, Ainv, Asolver, theta, e, C, 48, score, AI,
                                                                 &diag, &workspace);
    const double score_seconds = seconds_since(t);
    const double c_factor_mib =
        backend == MME_BACKEND_LDLT ? 8.0 * static_cast<double>(C.cholesky.factor_values()) / (1024.0 * 1024.0) : 0.0;
    std::printf("records=%d ids=%d p=%d dim=%lld backend=%s mode=%s threads=%d read=%.2fs first_eval=%.2fs "
                "eval=%.2fs score_ai=%.2fs ok=%d probes=%d pcg_iters=%d point_solvers=%zu analyses=%d "
                "factor=%.0fMiB peak=%.0fMiB\n",
                sdata.n_records, sdata.n_ids, sdata.n_fixed, static_cast<long long>(test_day_rr_mme_dimension(sdata)),
                argv[4], argv[5], threads, read_seconds, first_eval, second_eval, score_seconds, ok ? 1 : 0,
                diag.probes_used, pcg_iters, workspace.point_solvers.size(), C.cholesky.analyses_run(), c_factor_mib,
                peak_mib());
    std::fflush(stdout);
    workspace = TestDayRRFDWorkspace{};
    if (check && mode == TRACE_FDIFF) {
        t = Clock::now();
        Eigen::VectorXd plain(theta.size());
        for (Eigen::Index k = 0; k < theta.size(); ++k) {
            const double h = 1e-4 * std::max(1.0, std::fabs(theta[k]));
            Eigen::VectorXd point = theta;
            point[k] = theta[k] + h;
            const double plus = eval_test_day_rr_sparse(sdata, Ainv, point, C, false).logL;
            point[k] = theta[k] - h;
            plain[k] = (plus - eval_test_day_rr_sparse(sdata, Ainv, point, C, false).logL) / (2.0 * h);
        }
        std::printf("plain central differences: %.2fs identical=%d max_abs_diff=%.3g\n", seconds_since(t),
                    plain == score ? 1 : 0, (plain - score).cwiseAbs().maxCoeff());
        std::fflush(stdout);
        e = eval_test_day_rr_sparse(sdata, Ainv, theta, C, true);
    }
    std::fflush(stdout);
    if (!fit) return ok && (!predict || prediction(e.Ka, e.Kpe, e.resid_var)) ? 0 : 2;
    const std::string log_path = path + ".log";
    Logger log(log_path);
    t = Clock::now();
    const TestDayRRDenseFit result = fit_test_day_rr_sparse(data, sdata, Ainv, Asolver, mode, max_iter, 48, C, log);
    const double fit_seconds = seconds_since(t);
    log.close();
    std::filesystem::remove(log_path);
    // How the fit went, row by row, beside the figures.
    for (const TestDayRRIterRecord& row : result.trace)
        std::printf("  iter %d logL=%.6f dLogL=%.3g |score|=%.3g step=%.3g radius=%.3g rho=%.3g %s\n", row.iter, row.logL,
                    row.dLogL, row.score_norm, row.step_norm, row.trust_radius, row.rho, row.accepted_reason.c_str());
    std::printf("fit: ok=%d converged=%d reason=\"%s\" iterations=%d total=%.1fs per_iteration=%.1fs logL=%.6f "
                "peak=%.0fMiB\n",
                result.ok ? 1 : 0, result.converged ? 1 : 0, result.convergence_reason.c_str(), result.iterations,
                fit_seconds,
                fit_seconds / std::max(1, result.iterations), result.logL, peak_mib());
    if (!result.ok) return 2;
    return !predict || prediction(result.eval.Ka, result.eval.Kpe, result.eval.resid_var) ? 0 : 2;
}
