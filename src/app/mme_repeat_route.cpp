/*
 * Fits single-trait REML with a genetic effect and a second random effect, which is either the
 * permanent effect behind repeated records or the environment given by the dam. Each route reads
 * and checks its records, estimates three variances, writes the variance files and then, if asked,
 * predicts the effects. The maternal route may first try a dense fit on the animals with records;
 * if that attempt succeeds the full fit is skipped, and if it is unavailable the full fit follows.
 * A single CSolver is carried from the full fit into the prediction and on to the fixed-effect
 * files, which read it at the point the prediction left it.
 */
#include "app/mme_repeat_route.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/mme_observed_guard.h"
#include "app/mme_single_trait.h"
#include "app/record_models.h"
#include "core/errors.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "mme/observed_a22_loader.h"
#include "phenotype/fit_records.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_maternal/component_names.h"
#include "reml_maternal/maternal_env_diagnostic.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_maternal/record_kernels.h"
#include "reml_maternal/repeat_mme_run.h"

namespace quennix {

namespace {

// Columns are stored from zero and a negative value means that none was given: 4 is printed as 5,
// and -1 as NA.
std::string column_or_na(int column) { return column >= 0 ? std::to_string(column + 1) : std::string("NA"); }

// Copies just the options that steer the iteration; settings not assigned here stay as the type's
// own construction leaves them. The names have to be in the component order of the variant being
// fitted.
Repeat1MMESettings fit_settings(const RunOptions& o, std::vector<std::string> names) {
    Repeat1MMESettings s;
    s.trace_mode = o.trace_mode;
    s.max_iter = o.max_iter_mme;
    s.hutch_probes = o.hutch_score;
    s.component_names = std::move(names);
    return s;
}

// The BLUP stage: ".beta", ".anova" and ".ebv" as one set. A failed solve
// throws (status 2) after the variance files are in place.
void write_repeat1_blup(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                        const DataPackRepeat1& pack, const Repeat1MMEVariant& variant, const ParamsRepeat1& params,
                        CSolver& C, const std::string& banner) {
    log << banner;
    // This has to run before the files are written: it works on C at the given variances, and the
    // standard errors of the fixed effects are then taken from that same C.
    Repeat1MMEPrediction prediction = predict_repeat1_mme(variant, Ainv, pack, params, C, o.reliability, log);
    // A null pointer tells the EBV writer that there are no reliabilities to print. Otherwise it
    // points into prediction, which lives until the files are written.
    const RepeatabilityReliabilityStats* reliability = prediction.reliability.ok ? &prediction.reliability : nullptr;
    // The writer is chosen by comparing second_name with the literal that run_maternal_env gives
    // to its reader; changing one of the two strings alone would send maternal effects to the
    // repeatability writer. The inverse kept in prediction is passed along so that the
    // fixed-effect report can reuse it.
    write_two_effect_blup_files(o, log, pack, prediction.blup.beta, C, params.se2, [&](OutputSet& files) {
        return pack.second_name == "MaternalEnv" ? writeMaternalEnvEBV(prediction.effects, ids, o.out, reliability, files)
                                                 : writeRepeatabilityEBV(prediction.effects, ids, o.out, reliability, files);
    }, 1.0, &prediction.inverse);
}

// Goes straight to the full mixed-model equations, with no observed-only attempt. Plain and
// test-day repeatability differ here just in their texts, since the fixed effects come ready in
// covar_work and qcovar_work.
int run_repeatability(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                      SparseInverseSolver& Asolver, const MMESolverSettings& settings) {
    const std::string model = o.test_day ? "test-day repeatability" : "repeatability";
    log << "\n========== Univariate " << model << " mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n";
    if (o.test_day) {
        log << "Test-day fixed effects:";
        if (o.htd_col >= 0) log << " HTD column " << (o.htd_col + 1);
        // The comma is needed only between two entries: stored columns 4 and 5 give " HTD column
        // 5, DIM column 6", while a single column stands without one.
        if (o.htd_col >= 0 && o.dim_col >= 0) log << ",";
        if (o.dim_col >= 0) log << " DIM column " << (o.dim_col + 1);
        log << "\n";
    }
    const DataPackRepeat1 pack = read_repeatability_with_covars_allow_missing(
        o.phefile, ids, o.phe_pos, o.covar_work, o.qcovar_work, log.console.out);
    // Checking the records here keeps data that cannot be fitted from reaching the costly solves.
    check_records_before_fit(pack.y, pack.X, pack.beta_names);
    log << "\n========== AI-REML (UNI " << model << ", FULL Ainv + Z + PE) ==========\n";
    log_two_effect_size_line(o, pack, false, "exact MME-column solve", log);

    const Repeat1MMEVariant variant = repeat1_repeatability_variant();
    // One solver serves both the fit and the BLUP below, so its backend and limits are set once
    // and hold for both.
    CSolver C;
    configure_csolver(C, settings);
    Repeat1MMEFit fit = fit_repeat1_mme(variant, Ainv, Asolver, pack, C,
                                        fit_settings(o, resolveRepeatabilityComponentNames(o.kin_file, o.component_names)),
                                        log);
    // Records and animals are counted separately because an animal may have several records: three
    // animals with four records each show 12 and 3.
    const InputSummary pairs = {
        {"Analysis", o.test_day ? "MME single-trait test-day repeatability REML" : "MME single-trait repeatability REML"},
        {"Phenotype file", o.phefile},
        {"Ainv/Hinv prefix", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"HTD column", column_or_na(o.htd_col)},
        {"DIM column", column_or_na(o.dim_col)},
        {"Effective records", std::to_string(pack.nobs)},
        {"Animals with records", std::to_string(pack.used_animals.size())},
        {"Total animals", std::to_string(pack.N)},
        {"Fixed effects", std::to_string(pack.p)},
        {"MME solver", C.backend == MME_BACKEND_PCG ? "pcg" : "ldlt"},
        {"Output prefix", o.out},
    };
    // The estimates are written before the prediction starts, so a BLUP that fails still leaves
    // them on disk.
    writeRepeatabilityResults(fit.result, o.out, pairs, log);
    if (o.predict_single)
        write_repeat1_blup(o, log, Ainv, ids, pack, variant, fit.params, C,
                           "\n========== Step6: BLUP (repeatability EBV) + Fixed effects inference ==========\n");
    return 0;
}

constexpr const char* AINV_ONLY_PCG_MATERNAL_WARNING =
    "Ainv-only large-pedigree full-Ainv PCG/SLQ maternal-environment REML is experimental/approximate when no "
    "pedigree or matching dense A is available for observed-only reduction.";
constexpr const char* MATERNAL_BLUP_BANNER =
    "\n========== Step6: BLUP (maternal environment effects) + Fixed effects inference ==========\n";

// The pairs every maternal-environment result file opens with; `stage` adds the
// observed-only route's "REML stage" after "Analysis".
InputSummary maternal_env_pairs(const RunOptions& o, const DataPackRepeat1& pack, const std::string& stage) {
    InputSummary pairs = {{"Analysis", "MME single-trait maternal environment REML"}};
    // Appending the stage before the remaining pairs puts it in second place; an empty stage
    // leaves the entry out altogether.
    if (!stage.empty()) pairs.emplace_back("REML stage", stage);
    const InputSummary rest = {
        {"Phenotype file", o.phefile},
        {"Ainv/Hinv prefix", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"Dam column", std::to_string(o.dam_col + 1)},
        {"Effective records", std::to_string(pack.nobs)},
        {"Offspring with records", std::to_string(pack.used_animals.size())},
        {"Dams with records", std::to_string(pack.used_levels.size())},
        {"Total animals", std::to_string(pack.N)},
        {"Fixed effects", std::to_string(pack.p)},
    };
    pairs.insert(pairs.end(), rest.begin(), rest.end());
    return pairs;
}

void append_pairs(InputSummary& pairs, const InputSummary& more) { pairs.insert(pairs.end(), more.begin(), more.end()); }

// The observed-only estimation: dense REML on [A22, dam grouping kernel] over
// the records. Throws when A22 cannot be had, the records are not one per
// offspring in animal order, or the dense fit is not usable.
MultiComponentREMLResult fit_maternal_env_observed(const RunOptions& o, Logger& log, const SpMat& Ainv,
                                                   double ainv_scale, const std::vector<std::string>& ids,
                                                   const SparseInverseSolver& Asolver, const DataPackRepeat1& pack,
                                                   const std::vector<std::string>& dam_ids, bool forced) {
    log << "\n========== Observed-only REML acceleration ==========\n"
        << "   MME REML mode: " << (forced ? "observed-only" : "auto") << (forced ? " (forced)" : " (auto-selected)")
        << "\n"
        << "   N_all / M_used = " << pack.N << " / " << pack.nobs << "\n"
        << "   Strategy: estimate direct genetic + maternal environment variance on observed A22 and dam-group "
           "kernel,\n"
        << "             then reuse them for full Ainv BLUP / reliability.\n";
    // The dense kernels are indexed by record: record i must be offspring used_animals[i].
    if (pack.used_animals.size() != static_cast<std::size_t>(pack.nobs))
        throw std::runtime_error("the records are not one per offspring");
    // Equal counts do not prove equal order. With used_animals {3, 7} and records of animals {7,
    // 3} the sizes agree, but the loop stops at i = 0 and names record 1. Without this test the
    // phenotypes would be paired with the wrong rows of A22.
    for (int i = 0; i < pack.nobs; ++i)
        if (pack.rec_animal[static_cast<std::size_t>(i)] != pack.used_animals[static_cast<std::size_t>(i)])
            throw std::runtime_error("record " + std::to_string(i + 1) + " is not its offspring's row of A22");
    ObservedA22BuildResult a22 = load_observed_A22_logged(o, Ainv, ainv_scale, ids, Asolver, pack.used_animals, log);

    // From here on y, X, the IDs and both kernels share one row order, which the checks above have
    // made the order of used_animals. Since each record belongs to a different animal, the number
    // of animals equals the number of IDs.
    Records records;
    records.y = pack.y;
    records.X = Eigen::MatrixXd(pack.X);
    records.x_labels = pack.beta_names;
    for (const std::int32_t a : pack.used_animals) records.record_ids.push_back(ids[static_cast<std::size_t>(a)]);
    records.animals = records.record_ids.size();
    log << "👉 Building observed-only maternal-environment grouping kernel...\n";
    std::vector<Eigen::MatrixXd> kernels;
    // The order of the kernels fixes the meaning of the estimates: sigma(0) is genetic, sigma(1)
    // the dam environment, and the residual follows as sigma(2). The component names and the BLUP
    // parameters rely on it. The move takes just the matrix; the source and notes of a22 are still
    // needed further down.
    kernels.push_back(std::move(a22.A22));
    kernels.push_back(buildGroupingKernelTyped<double>(dam_ids));
    // The caller has already diagnosed the dam IDs alone; this second pass also sees the two
    // kernels, and its warnings are the ones that go into this route's result.
    const MaternalEnvIdentifiabilityDiagnostic diagnostic =
        diagnose_maternal_env_identifiability(dam_ids, &kernels[0], &kernels[1]);
    write_maternal_env_identifiability_diagnostics(log, diagnostic);
    const std::vector<std::string> names = resolveMaternalEnvComponentNames(o.kin_file, o.component_names);

    const MultiVarMethod engine = choose_record_model_engine(o, log, "Maternal-environment", "Maternal-environment");
    log << "\n🏃 Start observed-only dense maternal-environment REML!\n\n";
    MultiComponentREMLResult fit = fit_record_model(engine, kernels, records, names, o, log);
    const Eigen::VectorXd& s = fit.sigma;
    // The size is tested first so that the three indexed reads stay in range. The genetic and dam
    // variances may be zero, but the residual must be positive: (0.3, 0, 0.7) passes, whereas
    // (0.3, 0.1, 0) throws and leaves the guard to choose between falling back and ending the run.
    if (s.size() < 3 || !s.allFinite() || !(s(0) >= 0.0) || !(s(1) >= 0.0) || !(s(2) > 0.0) ||
        !std::isfinite(fit.logL))
        throw std::runtime_error("the observed-only dense REML did not give usable variance components");
    // Replaces the engine's label with one that also tells where A22 came from. It has to happen
    // before the results are written, as do the two insertions of warnings.
    fit.method_label = a22.source + " -> " + known_method_breakdown(fit.method).label;
    fit.warnings.insert(fit.warnings.end(), a22.notes.begin(), a22.notes.end());
    fit.warnings.insert(fit.warnings.end(), diagnostic.warnings.begin(), diagnostic.warnings.end());

    InputSummary pairs = maternal_env_pairs(o, pack, a22.source);
    append_pairs(pairs, {{"MME REML mode", forced ? "observed-only" : "auto"},
                         {"Prediction stage", o.predict_single ? "Full Ainv MME BLUP" : "Not requested"},
                         {"Output prefix", o.out}});
    append_pairs(pairs, maternal_env_identifiability_summary_pairs(diagnostic));
    // Writing is still part of the guarded attempt, so an error raised here is handled like one
    // raised by the fit itself.
    writeMaternalEnvResults(fit, o.out, pairs, log);
    return fit;
}

// Tries the observed-only estimation first when it is forced or the sizes favour it, and
// otherwise, or after a fall-back, fits the full equations. Both paths share the records, the dam
// IDs and the variant prepared at the top.
int run_maternal_env(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                     const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                     const MMESolverSettings& settings) {
    log << "\n========== Univariate maternal environment mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n"
        << "Maternal environment incidence: phenotype column " << (o.dam_col + 1) << " (--dam-col)\n";
    const DataPackRepeat1 pack = read_maternal_env_with_covars_allow_missing(
        o.phefile, ids, o.phe_pos, o.dam_col, o.covar_work, o.qcovar_work, "MaternalEnv", false, log.console.out);
    check_records_before_fit(pack.y, pack.X, pack.beta_names);
    // Each entry is a dam's position in the same ID list that holds the offspring, so looking it
    // up in ids gives one dam ID per record, in record order.
    std::vector<int> dam_index(pack.rec_level.begin(), pack.rec_level.end());
    const std::vector<std::string> dam_ids = collect_effect_level_ids(ids, dam_index);
    const MaternalEnvIdentifiabilityDiagnostic diagnostic = diagnose_maternal_env_identifiability(dam_ids);
    write_maternal_env_identifiability_diagnostics(log, diagnostic);
    const Repeat1MMEVariant variant = repeat1_maternal_env_variant();

    const bool forced = o.mme_reml_mode == MME_REML_OBSERVED_ONLY;
    // The limits stand before the size rule, so that rule is asked only about positive counts. The
    // dense fit holds square kernels over the records: at 30000 records one matrix of doubles has
    // 900 million entries, or 7.2 GB. A run with 30001 records is no longer chosen automatically,
    // but a forced one is still attempted.
    const bool automatic = o.mme_reml_mode == MME_REML_AUTO && pack.nobs >= 1 && pack.nobs <= 30000 && pack.N >= 1 &&
                           should_use_observed_dense_reml_for_mme(pack.N, pack.nobs);
    // Stays empty unless the guard falls back to PCG without a pedigree; what it then holds is
    // added to the warnings of the full fit.
    std::vector<std::string> route_warnings;
    if (forced || automatic) {
        const ObservedRouteTexts texts = {
            "⚠️  Observed-only maternal-environment REML acceleration unavailable: ",
            "Observed-only maternal-environment MME REML requested but unavailable: ",
            "   Falling back to legacy full-Ainv maternal-environment MME REML.\n", AINV_ONLY_PCG_MATERNAL_WARNING};
        // Declared outside the lambda, which fills it by reference, because the BLUP needs it
        // afterwards. It is read only when the guard returns true, that is, after the assignment
        // has taken place.
        MultiComponentREMLResult fit;
        if (run_observed_route_guarded(
                [&] { fit = fit_maternal_env_observed(o, log, Ainv, ainv_scale, ids, Asolver, pack, dam_ids, forced); },
                forced, settings.backend == MME_BACKEND_PCG && o.pedigree.empty(), texts, route_warnings, log)) {
            // The estimates stand; a BLUP that fails ends the run with status 2.
            if (o.predict_single) {
                CSolver C;
                configure_csolver(C, settings);
                // The positions follow the kernel order of the dense fit: genetic, dam
                // environment, residual.
                const ParamsRepeat1 params{fit.sigma(0), fit.sigma(1), fit.sigma(2), true};
                write_repeat1_blup(o, log, Ainv, ids, pack, variant, params, C, MATERNAL_BLUP_BANNER);
            }
            return 0;
        }
    }

    log << "\n========== AI-REML (UNI maternal environment, FULL Ainv + Z + C) ==========\n";
    log_two_effect_size_line(o, pack, true, "exact MME-column solve", log);
    CSolver C;
    configure_csolver(C, settings);
    Repeat1MMEFit fit = fit_repeat1_mme(variant, Ainv, Asolver, pack, C,
                                        fit_settings(o, resolveMaternalEnvComponentNames(o.kin_file, o.component_names)),
                                        log);
    // A reference, so the insertions change the result that is written below; they have to come
    // before that call.
    std::vector<std::string>& warnings = fit.result.warnings;
    warnings.insert(warnings.end(), diagnostic.warnings.begin(), diagnostic.warnings.end());
    warnings.insert(warnings.end(), route_warnings.begin(), route_warnings.end());
    InputSummary pairs = maternal_env_pairs(o, pack, "");
    // The forced mode needs no wording here: it has either returned after its BLUP stage or ended
    // in an exception, which leaves "full" and "auto".
    append_pairs(pairs, {{"MME solver", C.backend == MME_BACKEND_PCG ? "pcg" : "ldlt"},
                         {"MME REML mode", o.mme_reml_mode == MME_REML_FULL ? "full" : "auto"},
                         {"Output prefix", o.out}});
    append_pairs(pairs, maternal_env_identifiability_summary_pairs(diagnostic));
    writeMaternalEnvResults(fit.result, o.out, pairs, log);
    if (o.predict_single) write_repeat1_blup(o, log, Ainv, ids, pack, variant, fit.params, C, MATERNAL_BLUP_BANNER);
    return 0;
}

}  // namespace

void log_two_effect_size_line(const RunOptions& o, const DataPackRepeat1& pack, bool with_dams,
                              const char* exact_text, Logger& log) {
    log << "N_all=" << pack.N << ", M_used=" << pack.used_animals.size() << ", nobs=" << pack.nobs
        << ", p=" << pack.p;
    if (with_dams) log << ", dams_used=" << pack.used_levels.size();
    // The number of probes is shown with its floor of 5 applied, so a hutch_score of 3 is logged
    // as m=5 and one of 20 as m=20.
    switch (o.trace_mode) {
        case TRACE_FDIFF: log << ", trace=finite-difference score\n"; break;
        case TRACE_EXACT: log << ", trace=" << exact_text << "\n"; break;
        default: log << ", trace=Hutchinson, m=" << std::max(5, o.hutch_score) << "\n"; break;
    }
}

// Gathers the fixed-effect files and the EBV file in one set and commits them together. The
// callback adds its file and returns its log lines instead of printing them, so the log names the
// files only after the commit.
void write_two_effect_blup_files(const RunOptions& o, Logger& log, const DataPackRepeat1& pack,
                                 const Eigen::VectorXd& beta, CSolver& C, double se2,
                                 const std::function<std::string(OutputSet&)>& write_ebv, double beta_cov_scale,
                                 SelectedInverse* inverse) {
    OutputSet files;
    // The system has p fixed effects and two random blocks of N levels each, so p = 3 and N = 1000
    // give 2003 equations. With 500 records the residual degrees of freedom are 500 - 3 = 497.
    const bool anova_written = write_beta_and_anova_from_solver(files, o.out, pack.beta_names, beta, C, pack.p,
                                                                pack.p + 2 * pack.N, se2, pack.nobs - pack.p,
                                                                log.console.out, log, beta_cov_scale, inverse);
    const std::string ebv_lines = write_ebv(files);
    files.commit();
    report_mme_fixed_effect_files(o.out, anova_written);
    log << ebv_lines;
}

// The maternal environment takes precedence if both kinds of model are requested. The scale of the
// inverse is passed only to that route, whose observed-only attempt needs it to load A22; the
// repeatability route works on the inverse alone.
int run_repeat1_mme_analysis(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                             const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                             const MMESolverSettings& settings) {
    if (o.maternal_env) return run_maternal_env(o, log, Ainv, ainv_scale, ids, Asolver, settings);
    return run_repeatability(o, log, Ainv, ids, Asolver, settings);
}

}  // namespace quennix
