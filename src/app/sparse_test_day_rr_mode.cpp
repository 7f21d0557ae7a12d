/*
 * Runs a single-trait random-regression REML fit on sparse mixed-model equations and, on request,
 * the prediction that follows it. The run reads the records once, derives the sparse equations'
 * data from them, settles the score mode and hands both forms of the data to the fit. The result
 * file is written before prediction starts, so a failed BLUP leaves the variance components on
 * disk. One CSolver is configured for the run and goes from the fit on to the BLUP, the
 * reliabilities and the fixed-effect tests. The caller supplies the inverse, its IDs and a
 * prepared Asolver.
 */
#include "app/sparse_test_day_rr_mode.h"

#include <algorithm>
#include <filesystem>
#include <new>
#include <utility>

#include "app/column_list.h"
#include "app/modes.h"
#include "app/test_day_rr_prediction.h"
#include "core/errors.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "mme/unit_solves.h"
#include "phenotype/fit_records.h"
#include "testday/residual_classes.h"
#include "testday/rr_prediction_files.h"
#include "testday/rr_results.h"
#include "testday/sparse_rr_fit.h"
#include "testday/sparse_rr_model.h"
#include "testday/sparse_rr_predict.h"
#include "testday/sparse_rr_score.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

// The names go to the log and to the summary in the result file, so a changed word here shows in
// both.
const char* score_mode_name(TraceMode mode) {
    switch (mode) {
        case TRACE_HUTCH: return "Hutchinson";
        case TRACE_FDIFF: return "finite-difference score";
        case TRACE_EXACT: return "exact MME trace";
        default: return "unknown";
    }
}

// Whatever is neither full nor observed-only is reported as auto, so a mode added to the enum
// needs its own case here to be named.
const char* reml_mode_name(MMERemlMode mode) {
    switch (mode) {
        case MME_REML_FULL: return "full";
        case MME_REML_OBSERVED_ONLY: return "observed-only";
        default: return "auto";
    }
}

// Column options count from 0, so 1 is added for the user, and a negative HTD column means there
// is none. Legendre order 2 is shown as 3 coefficients, the constant term included. An empty list
// of breaks means one residual variance.
void log_route_head(const RunOptions& o, Logger& log) {
    log << "\n========== Univariate random-regression test-day mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n"
        << "Test-day fixed effects:";
    if (o.htd_col >= 0) log << " HTD column " << (o.htd_col + 1);
    log << " ; DIM column " << (o.dim_col + 1) << "\n"
        << "Random regression: Legendre order " << o.rr_order << " => " << (o.rr_order + 1)
        << " coefficients per random effect\n"
        << "Residual variance model: "
        << (o.resid_class_breaks.empty() ? std::string("homogeneous")
                                         : "DIM classes at " + format_rr_residual_breaks(o.resid_class_breaks))
        << "\n";
}

// Shows what was asked for beside what will run. Nothing is decided here: `effective` must be the
// mode that is also handed to the fit, or the log would describe another run.
void log_mainline(const RunOptions& o, TraceMode effective, Logger& log) {
    log << "\n========== Sparse RR-TDM REML mainline ==========\n"
        << "   Requested MME REML mode: " << reml_mode_name(o.mme_reml_mode)
        << (o.mme_reml_mode == MME_REML_AUTO ? " (auto)" : " (forced)") << "\n"
        << "   Effective strategy: full sparse random-regression REML on Ainv/Hinv\n";
    if (o.mme_reml_mode == MME_REML_OBSERVED_ONLY)
        log << "   ⚠️  observed-only mode is ignored for RR-TDM; using full sparse RR REML instead.\n";
    if (o.trace_mode == TRACE_EXACT)
        log << "   ⚠️  exact MME-column trace is not implemented for sparse RR-TDM; using finite-difference score with "
               "exact AI dV'PdV.\n";
    log << "   Requested score mode: " << score_mode_name(o.trace_mode) << (o.trace_mode_given ? " (user)" : " (default)")
        << "\n"
        << "   Effective RR score mode: " << score_mode_name(effective);
    // The first reason that fits is printed: a default Hutchinson request turned into finite
    // differences, then a default run that stays stochastic, then an exact request that fell back.
    // A user who names Hutchinson or finite differences sees no reason.
    if (!o.trace_mode_given && o.trace_mode == TRACE_HUTCH && effective == TRACE_FDIFF)
        log << " (auto small-system deterministic)";
    else if (effective == TRACE_HUTCH && !o.trace_mode_given)
        log << " (auto large-system stochastic)";
    else if (o.trace_mode == TRACE_EXACT)
        log << " (fallback from unsupported exact RR trace)";
    log << "\n";
    if (effective == TRACE_HUTCH) {
        // The same floor of 5 is applied where the fit is called, so the two have to change
        // together. The cap is four times the floor, at most 256 but not below the floor: 30
        // probes give 120, 100 give 256 and 300 stay at 300.
        const int f = std::max(5, o.hutch_score);
        log << "   Hutch score probes: initial/min " << f << ", adaptive cap " << std::max(f, std::min(256, 4 * f))
            << "\n";
    }
}

// Counts distinct animals by marking an ID the first time a record points to it. An index outside
// 0 to n_ids - 1 is passed over, so with ten IDs the record indices 4, 4, 7 and -1 give 2.
std::int64_t animals_with_records(const DenseTestDayRRData& data) {
    std::vector<char> seen(static_cast<std::size_t>(data.n_ids), 0);
    std::int64_t count = 0;
    for (std::int64_t a : data.record_kin_index)
        if (a >= 0 && a < data.n_ids && !seen[static_cast<std::size_t>(a)]) {
            seen[static_cast<std::size_t>(a)] = 1;
            ++count;
        }
    return count;
}

// Fills `inverse` for the caller as well as returning the statistics, because the fixed-effect
// report takes the same selected inverse. Running out of memory costs the run its reliabilities
// but not its predictions; other exceptions pass through.
TestDayRRReliabilityStats reliability_step(CSolver& csolver, const SparseTestDayRRData& sdata,
                                           const TestDayRRDenseEval& e, Logger& log, SelectedInverse& inverse) {
    try {
        return computeMMETestDayRRReliability(csolver, sdata, e.Ka, e.Kpe, e.resid_var, log, &inverse);
    } catch (const std::bad_alloc&) {
        // Whatever the interrupted computation left behind is dropped, so the fixed-effect report
        // is not handed a half-filled inverse.
        inverse = SelectedInverse();
        log << "   ⚠️  RR reliability skipped: not enough memory for the selected inverse of the MME coefficient "
               "matrix.\n";
        return TestDayRRReliabilityStats();
    }
}

}  // namespace

// Solves once at the fit's final Ka, Kpe and residual variances and writes the files from that
// solution. The reliabilities come before the writers because the coefficient, curve and 305-day
// files take them, and because the inverse they leave is passed to the fixed-effect report.
void predict_sparse_test_day_rr(const RunOptions& o, Logger& log, const SpMat& Ainv,
                                const std::vector<std::string>& ids, const DenseTestDayRRData& data,
                                const SparseTestDayRRData& sdata, const TestDayRRDenseFit& fit, CSolver& csolver) {
    log << "\n========== Step6: BLUP (random-regression coefficients) + Fixed effects inference ==========\n";
    const TestDayRRDenseEval& e = fit.eval;
    const BLUPSolTestDayRR blup = solve_blup_test_day_rr_uni(Ainv, sdata, e.Ka, e.Kpe, e.resid_var, csolver);
    // The variance components are already written; they stay.
    if (!blup.ok) throw NumericalFailure("Random-regression BLUP solve failed.");
    TestDayRRPrediction pred;
    pred.ok = true;
    pred.genetic_coef = blup.genetic_coef;
    pred.pe_coef = blup.pe_coef;
    TestDayRRReliabilityStats stats;
    SelectedInverse inverse;  // of the final C, for the fixed-effect report too
    if (o.reliability) stats = reliability_step(csolver, sdata, e, log, inverse);
    // Statistics that are not ok are passed on as null, so one pointer tells the three writers
    // whether there are any to use.
    const TestDayRRReliabilityStats* usable = stats.ok ? &stats : nullptr;

    // The writers add their files to one set and return text about them. That text is held in
    // `saved` until commit() has returned, so the log does not announce files of a set that
    // failed.
    OutputSet files;
    std::string saved;
    saved += write_test_day_rr_coefficients(pred, ids, o.out, log.stream, usable, files);
    saved += write_test_day_rr_curves(pred, data, e.Ka, e.Kpe, e.resid_var, ids, o.out, log.stream, usable, files);
    saved += write_test_day_rr_305(pred, data, e.Ka, e.Kpe, e.resid_var, ids, o.out, log.stream, usable, files);
    const int p = sdata.n_fixed;
    // Residual degrees of freedom are records minus fixed effects, kept at 1 or more: 100 records
    // with 12 effects give 88, while 12 with 12 give 1 instead of 0.
    const int df_res = sdata.n_records - p > 0 ? sdata.n_records - p : 1;
    // make_sparse_test_day_rr_data has checked that the order fits 32 bits.
    const int order = static_cast<int>(test_day_rr_mme_dimension(sdata));
    // This report takes a single error variance, so the residual variances enter as their
    // unweighted mean: 0.8 and 1.2 give 1.0.
    const bool anova_written = write_beta_and_anova_from_solver(files, o.out, data.fixed_names, blup.beta, csolver,
                                                                p, order, e.resid_var.mean(), df_res,
                                                                log.console.out, log, 1.0, &inverse);
    files.commit();
    log << saved << "Saved fixed effects to: " << o.out << ".beta\n";
    if (anova_written) {
        log << "Saved ANOVA table to: " << o.out << ".anova\n";
    } else {
        // An older run's table beside the new coefficients would mislead.
        std::error_code ec;
        // With an error code remove() does not throw: a missing file is no error, and a failed
        // removal does not end a run whose results are already committed.
        std::filesystem::remove(o.out + ".anova", ec);
    }
}

// The solver choice is not looked at, so the caller has to have settled on the sparse equations
// first.
bool sparse_test_day_rr_requested(const RunOptions& o) { return o.test_day && o.rr_order >= 1; }

// The prediction paths are checked only when prediction is asked for, since a run without it does
// not write them.
void refuse_sparse_test_day_rr_early(const RunOptions& o) {
    std::vector<std::string> outputs = {rr_result_path(o.out), rr_iteration_path(o.out)};
    if (o.predict_single) {
        const std::vector<std::string> predicted = test_day_rr_prediction_paths(o.out);
        outputs.insert(outputs.end(), predicted.begin(), predicted.end());
    }
    refuse_overwriting_inputs(o, outputs);
}

int run_sparse_test_day_rr(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                           SparseInverseSolver& Asolver, const MMESolverSettings& settings) {
    log_route_head(o, log);
    // The HTD column joins a copy of the factor covariates and so enters the design as a class
    // effect like the others.
    std::vector<int> factors = o.covar_pos;
    append_unique_int(factors, o.htd_col);
    // The design is read sparse: a national evaluation's records times its
    // herd-test-day levels is far beyond a dense matrix.
    const DenseTestDayRRData data = read_test_day_rr_dense_data(o.phefile, ids, o.phe_pos, o.dim_col, o.htd_col, factors,
                                                                o.qcovar_pos, o.rr_order, o.resid_class_breaks,
                                                                log.stream, true);
    const std::int64_t recorded = animals_with_records(data);
    const SparseTestDayRRData sdata = make_sparse_test_day_rr_data(data);
    // A redundant fixed effect is named here, not met as a singular C.
    check_records_before_fit(sdata.y, sdata.X, sdata.fixed_names);
    // Resolved once the records are known, since the choice takes in the equations and the
    // backend. The log, the fit and the summary use this value rather than the option.
    const TraceMode effective = resolve_sparse_rr_score_mode(o.trace_mode, o.trace_mode_given, sdata, settings.backend);
    log_mainline(o, effective, log);

    CSolver csolver;
    configure_csolver(csolver, settings);
    log << "\n🏃 Starting full sparse random-regression test-day REML analysis!\n\n";
    const TestDayRRDenseFit fit = fit_test_day_rr_sparse(data, sdata, Ainv, Asolver, effective, o.max_iter,
                                                         std::max(5, o.hutch_score), csolver, log);
    if (!fit.ok) {
        // The solver is asked first whether the factor was too large, because that tells the user
        // more than the general message does.
        if (const std::string big = factor_too_large_message(csolver); !big.empty()) throw NumericalFailure(big);
        throw NumericalFailure("Sparse random-regression REML failed.");
    }

    const char* backend = mme_backend_name(settings.backend);
    const std::vector<std::pair<std::string, std::string>> summary = {
        {"Analysis", "MME single-trait random regression test-day model"},
        {"REML stage", "Full sparse RR REML on Ainv/Hinv"},
        {"Phenotype file", o.phefile},
        {"Ainv/Hinv prefix", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"HTD column", column_or_na(o.htd_col)},
        {"DIM column", std::to_string(o.dim_col + 1)},
        {"RR order", std::to_string(o.rr_order)},
        {"Residual class breaks", format_rr_residual_breaks(o.resid_class_breaks)},
        {"Requested trace mode", score_mode_name(o.trace_mode)},
        {"Effective RR score mode", score_mode_name(effective)},
        {"Effective records", std::to_string(sdata.n_records)},
        {"Animals with records", std::to_string(recorded)},
        {"Total animals", std::to_string(sdata.n_ids)},
        {"Fixed effects", std::to_string(sdata.n_fixed)},
        {"MME solver", backend},
        {"Requested MME REML mode", reml_mode_name(o.mme_reml_mode)},
        {"Prediction stage", o.predict_single ? "Full Ainv random-regression BLUP" : "Not requested"},
        {"Output prefix", o.out}};
    write_test_day_rr_results(fit, data, o.out, summary, log,
                              std::string("Sparse RR-TDM REML (MME, trust-region dogleg, ") + backend + ")");
    if (o.predict_single) predict_sparse_test_day_rr(o, log, Ainv, ids, data, sdata, fit, csolver);
    return EXIT_STATUS_OK;
}

}  // namespace quennix
