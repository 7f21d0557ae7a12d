/*
 * Fits the correlated direct and maternal genetic model through the mixed-model equations, with a
 * sparse A- or H-inverse in place of a dense kinship. The records are read into one pack, which
 * feeds the incidence warnings, the standardised data and the reports. A single solver object is
 * configured once and then passed to the fit, to the prediction and to the writer of the BLUP
 * files, so these steps must keep their order. Variance results are written before any prediction
 * starts.
 */
#include "app/mme_maternal_genetic_route.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/mme_repeat_route.h"
#include "mme/observed_a22_loader.h"
#include "phenotype/fit_records.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_maternal/component_names.h"
#include "reml_maternal/maternal_genetic_mme_run.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"

namespace quennix {

namespace {

// Any mode other than the two named cases is reported as auto.
const char* mme_reml_mode_name(MMERemlMode mode) {
    switch (mode) {
        case MME_REML_FULL: return "full";
        case MME_REML_OBSERVED_ONLY: return "observed-only";
        default: return "auto";
    }
}

// The backend is a parameter of its own and not read from the options, so the caller can report
// the one its solver holds.
InputSummary maternal_genetic_mme_pairs(const RunOptions& o, const DataPackRepeat1& pack, std::int64_t valid_rows,
                                        MMESolverBackend backend) {
    return {{"Analysis", "MME single-trait maternal genetic REML"},
            {"Phenotype file", o.phefile},
            {"Ainv/Hinv prefix", o.kin_file},
            {"Phenotype position", std::to_string(o.phe_pos + 1)},
            {"Dam column", std::to_string(o.dam_col + 1)},
            {"Effective records", std::to_string(pack.nobs)},
            {"Offspring with records", std::to_string(pack.used_animals.size())},
            {"Valid dam rows", std::to_string(valid_rows)},
            {"Zero-incidence rows", std::to_string(pack.nobs - valid_rows)},
            {"Dams with records", std::to_string(pack.used_levels.size())},
            {"Total animals", std::to_string(pack.N)},
            {"Fixed effects", std::to_string(pack.p)},
            {"MME solver", backend == MME_BACKEND_PCG ? "pcg" : "ldlt"},
            {"MME REML mode", mme_reml_mode_name(o.mme_reml_mode)},
            {"Output prefix", o.out}};
}

}  // namespace

// Ainv is only read, but Asolver belongs to the caller and is changed: its setting for block
// products is still on after the return. The ids serve both to match the records and to label the
// breeding values, so they must be the list that belongs to Ainv.
int run_maternal_genetic_corr_mme_analysis(const RunOptions& o, Logger& log, const SpMat& Ainv,
                                           const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                                           const MMESolverSettings& settings) {
    log << "\n========== Univariate maternal genetic mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n"
        << "Maternal genetic incidence: phenotype column " << (o.dam_col + 1) << " (--dam-col)\n";
    const DataPackRepeat1 pack = read_maternal_genetic_with_covars_allow_missing(
        o.phefile, ids, o.phe_pos, o.dam_col, o.covar_work, o.qcovar_work, log.console.out);
    // Runs before the solver is configured, so records that fail the check cost no fitting time.
    check_records_before_fit(pack.y, pack.X, pack.beta_names);

    // A record's level is the index of its dam, and a negative one means that the record has none.
    // Level 0 is a real dam, hence the test for >= 0: levels 4, -1, 0, 4 give three valid rows and
    // one zero-incidence row.
    const auto valid_rows = static_cast<std::int64_t>(
        std::count_if(pack.rec_level.begin(), pack.rec_level.end(), [](std::int32_t m) { return m >= 0; }));
    // The iteration limit here is max_iter_mme, not the max_iter of the dense route. The data
    // warnings travel in these settings to the fit and are also logged at once, so they can be
    // read before a long run.
    MaternalGeneticMMESettings fit_settings;
    fit_settings.trace_mode = o.trace_mode;
    fit_settings.max_iter = o.max_iter_mme;
    fit_settings.hutch_probes = o.hutch_score;
    fit_settings.component_names = resolveMaternalGeneticComponentNames(o.kin_file, o.component_names);
    fit_settings.data_warnings = maternal_genetic_incidence_warnings(
        valid_rows, static_cast<std::int64_t>(pack.used_levels.size()), pack.nobs - valid_rows);
    for (const std::string& warning : fit_settings.data_warnings) log << "⚠️  " << warning << "\n";

    if (o.mme_reml_mode == MME_REML_AUTO && pack.nobs >= 1 && pack.nobs <= 30000 && pack.N >= 1 &&
        should_use_observed_dense_reml_for_mme(pack.N, pack.nobs))
        log << "ℹ️  Observed-only maternal-genetic A22 acceleration is not yet implemented because\n"
            << "   the model needs a union target set of offspring and dams. Using full Ainv/Hinv MME REML.\n";

    log << "\n========== AI-REML (UNI maternal genetic covariance, FULL Ainv + Za + Zm) ==========\n";
    log_two_effect_size_line(
        o, pack, true,
        "requested exact MME-column solve (correlated maternal-genetic block currently uses finite-difference score)",
        log);

    // The fit and the BLUP solve on the standardised records, which outlive C.
    const MaternalGeneticMMEData data = standardise_maternal_genetic_pack(pack);
    // Locals are destroyed in reverse order of declaration, so data, declared first, is still
    // there when C goes. Swapping the two declarations would break that.
    CSolver C;
    configure_csolver(C, settings);
    // The traces' A solves come in blocks of probes: one pass over Ainv per block product.
    Asolver.one_pass_block_products = true;
    const MaternalGeneticMMEFit fit = fit_maternal_genetic_corr_mme(Ainv, Asolver, pack, data, C, fit_settings, log);
    // C.backend is read after the fit, so the report names the backend the solver holds at that
    // point.
    writeMaternalGeneticResults(fit.result, o.out, maternal_genetic_mme_pairs(o, pack, valid_rows, C.backend), log);
    if (!o.predict_single) return 0;

    log << "\n========== Step6: BLUP (direct + maternal genetic effects) + Fixed effects inference ==========\n";
    // The estimates stand; a BLUP that fails ends the run with status 2.
    MaternalGeneticMMEPrediction prediction =
        predict_maternal_genetic_corr_mme(Ainv, data, fit.params, C, o.reliability, log);
    // Null when the reliabilities did not come out ok, otherwise a pointer into prediction. That
    // object must therefore stay alive until the files are written.
    const RepeatabilityReliabilityStats* reliability = prediction.reliability.ok ? &prediction.reliability : nullptr;
    // The shared writer supplies the OutputSet and the callback adds this model's breeding values
    // to it. The fixed effects, their covariance scale and the inverse all come from the same
    // prediction and must not be mixed with those of another solve.
    write_two_effect_blup_files(
        o, log, pack, prediction.blup.beta, C, fit.params.se2,
        [&](OutputSet& files) { return writeMaternalGeneticEBV(prediction.effects, ids, o.out, reliability, files); },
        prediction.beta_cov_scale, &prediction.inverse);
    return 0;
}

}  // namespace quennix
