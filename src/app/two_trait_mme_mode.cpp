// The sparse two-trait route (--two-traits --MME): the relationship inverse and
// the records, the solvers, the fit, its result and iteration files, and with
// --predict the BLUP with its fixed-effect, ANOVA and breeding-value files.
#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "app/mme_setup.h"
#include "app/modes.h"
#include "app/two_trait_mme_predict.h"
#include "app/two_trait_mode.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "mme/mean_diag_a.h"
#include "mme/unit_solves.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/fit_records.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_bivariate/bivar_mme_fit.h"
#include "reml_bivariate/bivar_mme_report.h"

namespace quennix {

namespace {

// Probe count for the normalisation alone; it does not follow the hutch_score option that sets the
// probes of the fit.
constexpr int BIVAR_NORMALIZE_PROBES = 30;

// Log output only, nothing is set here. The default case covers the Hutchinson mode, where the
// printed count is at least 5: a hutch_score of 3 shows m=5, one of 20 shows m=20.
void log_bivar_trace_and_step(const RunOptions& o, Logger& log) {
    log << "trace_mode = ";
    switch (o.trace_mode) {
        case TRACE_FDIFF: log << "FDIFF\n" << "trace mode: finite-difference score (deterministic)\n"; break;
        case TRACE_EXACT: log << "EXACT_MME\n" << "trace mode: exact MME-column solve\n"; break;
        default: log << "HUTCH\n" << "trace mode: Hutchinson, m=" << std::max(5, o.hutch_score) << "\n"; break;
    }
    const std::string name = bivar_mme_step_name(o.step_method);
    log << "step method: " << name
        << (o.step_method == STEP_DOGLEG ? " (trust-region dogleg on the 6-parameter AI system)\n"
                                         : " (AI direction with safeguarded step halving)\n");
}

// The records of trait t (0 or 1) with that trait's columns, for the checks
// every route makes before a fit.
void check_trait_records(const DataPack2& pack, int t) {
    // Both traits' records sit in one pack and are told apart by rec_trait, so the pack rows of
    // this trait are collected first. Position i in this list becomes row i of the trait's own y
    // and X.
    std::vector<Eigen::Index> rows;
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        if (pack.rec_trait[static_cast<std::size_t>(r)] == t) rows.push_back(r);
    const std::string prefix = t == 0 ? "T1:" : "T2:";
    std::vector<std::string> names;
    // Example for trait 0: pack names T1:a, T2:b, T1:c give column_of = 0, -1, 1 and names T1:a,
    // T1:c. The -1 marks a column that belongs to the other trait.
    std::vector<std::int32_t> column_of(pack.beta_names.size(), -1);  // pack column -> trait column
    for (std::size_t c = 0; c < pack.beta_names.size(); ++c)
        if (pack.beta_names[c].compare(0, prefix.size(), prefix) == 0) {
            column_of[c] = static_cast<std::int32_t>(names.size());
            names.push_back(pack.beta_names[c]);
        }
    MMEDesign X(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(names.size()));
    std::vector<Eigen::Triplet<double, std::int32_t>> entries;
    Eigen::VectorXd y(static_cast<Eigen::Index>(rows.size()));
    // Copies the response and the design entries of each selected record, renumbering rows and
    // columns to the trait's own. The iterator walks one pack row at a time, which relies on
    // MMEDesign being stored by rows. Entries in columns mapped to -1 are left out.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        y(static_cast<Eigen::Index>(i)) = pack.y(rows[i]);
        for (MMEDesign::InnerIterator it(pack.X, rows[i]); it; ++it)
            if (static_cast<std::size_t>(it.col()) < column_of.size() && column_of[it.col()] >= 0)
                entries.emplace_back(static_cast<std::int32_t>(i), column_of[it.col()], it.value());
    }
    X.setFromTriplets(entries.begin(), entries.end());
    try {
        check_records_before_fit(y, X, names);
    } catch (const std::exception& e) {
        // The check sees one trait's data and cannot tell which trait it was, so the number is
        // added here, counted from 1 as in the rest of the log.
        throw std::runtime_error(std::string("Trait ") + std::to_string(t + 1) + ": " + e.what());
    }
}

// --normalize: the inverse scaled so that A has mean diagonal 1 (Hutchinson mode only).
void normalize_bivar_inverse(const RunOptions& o, SpMat& Ainv, Logger& log) {
    if (!o.normalize) {
        log << "normalize=none\n";
        return;
    }
    // Asking for the normalisation in another trace mode is no error: the log says it was skipped
    // and the fit goes on with the inverse as read.
    if (o.trace_mode != TRACE_HUTCH) {
        log << "normalize=mean requested, but current bi trace mode is not Hutch -> skip (same as none)\n";
        return;
    }
    log << "normalize=mean using Hutchinson m=" << BIVAR_NORMALIZE_PROBES << "\n";
    // The seed is a constant, not an option, so repeated runs start the probes from the same seed.
    // The solves behind the estimate use the run's own PCG iteration limit and tolerance.
    const MeanDiagAEstimate s =
        estimate_mean_diag_A_hutch(Ainv, BIVAR_NORMALIZE_PROBES, MEAN_DIAG_A_SEED, o.mme_pcg_maxit, o.mme_pcg_tol);
    if (!s.estimated) {
        log << "⚠️  normalize=mean skipped: no estimate of mean(diag(A)); Ainv left unchanged\n";
        return;
    }
    const std::string text = detail::general_text(s.value, 6);
    log << "Estimated mean(diag(A)) = " << text << "\n";
    // Multiplying the inverse by s divides A by s. With an estimated mean diagonal of 2, Ainv is
    // doubled, A is halved and its mean diagonal becomes 1. The caller's matrix is changed in
    // place, so the fit and the prediction work on the same scaled inverse.
    Ainv *= s.value;
    Ainv.makeCompressed();
    log << "Applied: Ainv *= " << text << "\n";
}

}  // namespace

void predict_bivar_mme(const std::string& out_prefix, bool with_reliability, Logger& log, const SpMat& Ainv,
                       const std::vector<std::string>& ids, const DataPack2& pack, const Params2& params, CSolver& C,
                       const std::string& results_path) {
    log << "\n========== BLUP (EBV) + Fixed effects inference ==========\n";
    const BLUPSol2 blup = solve_blup_bi(Ainv, pack, params, C);
    // Thrown before a file is opened, so a failed solve leaves the fit's result file as it was.
    if (!blup.ok) throw NumericalFailure("BLUP solve failed.");
    OutputSet files;
    // A selected inverse the report takes under PCG serves the reliabilities
    // too; without them the report takes its cheapest exact route.
    SelectedInverse inverse;
    // The system holds the p fixed effects and then two breeding values per animal, which gives
    // its order p + 2N: with p = 4 and N = 1000 that is 2004. The address of the shared inverse is
    // passed only when reliabilities will follow, as nothing else here uses it.
    const bool anova_written = write_beta_and_anova_from_solver(files, out_prefix, pack.beta_names, blup.beta, C, pack.p, pack.p + 2 * pack.N,
                                     std::numeric_limits<double>::quiet_NaN(), -1, log.console.out, log, 1.0,
                                     with_reliability ? &inverse : nullptr);
    BivarReliabilityStats reliability;
    if (with_reliability) {
        // The last use of C: its selected inverse may take the factor's place.
        // Under PCG a factor beyond the budget means no reliabilities: 2N
        // unit-column solves are out of reach on a pedigree that size.
        C.inverse_may_spend_factor = true;
        C.reliability_unit_solves = false;
        reliability = computeMMEBivariateReliability(C, pack.p, pack.N, params.sa1, params.sa2, log,
                                                     params2_point(params), &inverse);
        // Missing reliabilities only cost the extra columns; the breeding values are still written
        // through the null pointer below.
        if (!reliability.ok)
            log << "⚠️  Reliability requested but could not be calculated; EBV file will omit PEV/Reliability.\n";
    }
    const std::string ebv_path = out_prefix + ".ebv";
    write_bivar_mme_ebv(files.open(ebv_path), blup, ids, reliability.ok ? &reliability : nullptr);
    // The three prediction files go out together, and only then is their list added to the result
    // file, so that list does not name files whose commit failed.
    files.commit();
    log << "Saved EBV to: " << ebv_path << "\n";
    // Opened for appending because the result file already holds the fit's report. It must
    // therefore have been committed before this function is called.
    std::ofstream list(results_path, std::ios::app);
    if (!list) throw std::runtime_error("Cannot open output file: " + results_path);
    write_bivar_mme_output_list(list, out_prefix, anova_written, reliability.ok);
    close_result_file(list, results_path);
}

// run_two_traits_mode checks these paths against the inputs before the run starts. A file added to
// the fit or the prediction below needs its suffix here too, or it would escape that check.
std::vector<std::string> bivar_mme_output_paths(const RunOptions& o) {
    std::vector<std::string> paths = {o.out + ".bivar_results.txt", o.out + ".iteration.csv"};
    if (o.predict_two)
        for (const char* suffix : {".beta", ".anova", ".ebv"}) paths.push_back(o.out + suffix);
    return paths;
}

// Reads the inverse and the records, checks each trait, scales the inverse if asked, sets up the
// solvers, fits, writes the result files and then predicts if asked. The order matters: each later
// step uses the inverse as the earlier ones left it. Failures leave as exceptions, and a return
// means success.
int run_bivariate_mme_analysis(const RunOptions& o, Logger& log) {
    SparseMatrixWithIDs inverse = readSparseAinvBin(o.kin_file, log.console.out);
    // References into the loaded object, so inverse must live until the prediction is done;
    // scaling Ainv changes the loaded matrix itself.
    SpMat& Ainv = inverse.matrix;
    const std::vector<std::string>& ids = inverse.ids;
    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    log_bivar_trace_and_step(o, log);
    log.console.out << "\n========== Bivariate mode ==========\n"
                    << "Covariates: trait-specific --covar-pos1/2 & --qcovar-pos1/2\n";
    const DataPack2 pack = read_bivar_with_covars_allow_missing(o.phefile, ids, o.phe_pos1, o.phe_pos2, o.covar_pos1,
                                                                o.covar_pos2, o.qcovar_pos1, o.qcovar_pos2,
                                                                log.console.out);
    // Each trait is checked by itself before solver setup, so unusable records stop the run before
    // the cost of a factorization.
    check_trait_records(pack, 0);
    check_trait_records(pack, 1);
    log.console.out << "\n========== AI-REML (BI, FULL Ainv + Z) ==========\n"
                    << "N_all=" << pack.N << ", M_used=" << pack.used_animals.size() << ", nobs=" << pack.nobs
                    << ", p=" << pack.p;
    switch (o.trace_mode) {
        case TRACE_FDIFF: log.console.out << ", trace=finite-difference score\n"; break;
        case TRACE_EXACT: log.console.out << ", trace=exact MME-column solve\n"; break;
        default: log.console.out << ", trace=Hutchinson, m=" << std::max(5, o.hutch_score) << "\n"; break;
    }
    // Must come before the backend choice and the factorization, which both take Ainv: scaling it
    // later would leave Asolver set up for a different matrix.
    normalize_bivar_inverse(o, Ainv, log);
    const MMESolverBackend backend = resolve_mme_solver_backend(o.mme_solver_auto, o.mme_backend, Ainv, false, true);
    const MMESolverSettings settings = mme_solver_settings(o, backend);
    log_backend_lines(o, settings, log,
                      "  ⚠️  sparse bivariate PCG backend is experimental; prefer ldlt when factorization is "
                      "feasible.\n");
    // Held only for the fit: under LDLT its factor of Ainv is a good part of
    // the memory the prediction would otherwise hold beside C's factor.
    auto Asolver = std::make_unique<SparseInverseSolver>();
    // Backend, precision and PCG limits come from the same settings that configure C, so both
    // solvers of the fit run alike.
    Asolver->backend = settings.backend;
    Asolver->use_float32 = settings.precision == PRECISION_FLOAT32 ? 1 : 0;
    Asolver->pcg_maxit = settings.pcg_maxit;
    Asolver->pcg_tol = settings.pcg_tol;
    Asolver->one_pass_block_products = true;
    if (!Asolver->factorize(Ainv))
        throw NumericalFailure(std::string("Ainv solver setup failed for backend ") + mme_backend_name(backend) + ".");
    log << (backend == MME_BACKEND_PCG ? "✓ Ainv iterative solver initialized.\n" : "✓ Ainv factorized.\n");

    // Lives outside the fit because the prediction goes on using it, unlike Asolver, which is
    // dropped as soon as the fit returns.
    CSolver C;
    configure_csolver(C, settings);
    BivarMMEFitSettings fit_settings;
    fit_settings.step_method = o.step_method;
    fit_settings.step0 = o.step0;
    fit_settings.max_iter = o.max_iter_mme;
    fit_settings.trace_mode = o.trace_mode;
    fit_settings.hutch_probes = o.hutch_score;
    const BivarMMEFitResult fit = fit_bivariate_mme(pack, Ainv, *Asolver, C, fit_settings, log);
    Asolver.reset();

    BivarMMERunInfo info;
    info.phenotype_path = o.phefile;
    info.inverse_prefix = o.kin_file;
    // Option positions count from 0 and the report counts from 1, so position 2 is shown as 3.
    info.trait1_position = o.phe_pos1 + 1;
    info.trait2_position = o.phe_pos2 + 1;
    info.observations = pack.nobs;
    info.animals = pack.N;
    info.fixed_effects = pack.p;
    info.rp_raw = pack.rp_raw;
    info.backend = backend;
    // Reports whether the user chose the step method; the fit itself takes o.step_method in both
    // cases.
    info.step_name = o.step_method_given ? bivar_mme_step_name(o.step_method) : "default";
    info.trace_mode = o.trace_mode;
    info.predict = o.predict_two;
    info.output_prefix = o.out;
    // Computed once and given to both the log and the result file, so the two cannot disagree.
    const BoundaryDiagnostic boundary = diagnose_bivar_mme(fit.params);
    log_bivar_mme_results(log, fit, info, boundary);
    const std::string results_path = o.out + ".bivar_results.txt", trace_path = o.out + ".iteration.csv";
    OutputSet results;
    write_bivar_mme_results(results.open(results_path), fit, info, boundary);
    write_bivariate_mme_iteration_csv(results.open(trace_path), fit.records);
    // The result file must be in place before the prediction, which appends its list of files to
    // it. It also means a failed prediction leaves the fit's results on disk.
    results.commit();
    log << "Saved bivariate results to: " << results_path << "\n"
        << "✓ Bivariate iteration trace saved to: " << trace_path << "\n";
    if (o.predict_two) predict_bivar_mme(o.out, o.reliability, log, Ainv, ids, pack, fit.params, C, results_path);
    return 0;
}

}  // namespace quennix
