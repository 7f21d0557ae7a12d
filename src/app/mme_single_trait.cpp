/*
 * Runs single-trait REML from the phenotype file to the reported results. Records are read and
 * checked first; then a dense reduction to the observed animals is tried when it is forced or
 * judged worthwhile, and if it completes, the run ends there. Otherwise the records are
 * standardised and fitted on the full equations, reported, and used for prediction on request. The
 * solver C is shared by fit and prediction, so nothing may reconfigure it between them.
 */
#include "app/mme_single_trait.h"

#include <algorithm>
#include <string>

#include "app/mme_observed_guard.h"
#include "core/errors.h"
#include "mme/observed_a22_loader.h"
#include "phenotype/fit_records.h"
#include "phenotype/mme_loader.h"

namespace quennix {

namespace {

constexpr const char* AINV_ONLY_PCG_WARNING =
    "Ainv-only large-pedigree full-Ainv PCG/SLQ REML is experimental/approximate when no pedigree or matching dense "
    "A is available for observed-only reduction.";

}  // namespace

std::string mme_uni_convergence_label(bool converged_or_practical, bool boundary, bool converged, bool practical) {
    if (converged_or_practical && boundary) return "Boundary convergence";
    // With both flags set, full convergence outranks the practical kind.
    if (converged) return "Converged";
    if (practical) return "Practical convergence";
    return "Not converged";
}

int run_mme_single_trait(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                         const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                         const MMESolverSettings& settings) {
    log << "\n========== Univariate mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n";
    const DataPack1 pack = read_uni_with_covars_allow_missing(o.phefile, ids, o.phe_pos, o.covar_work, o.qcovar_work,
                                                              log.console.out);
    check_records_before_fit(pack.y, pack.X, pack.beta_names);
    log << "\n========== AI-REML (UNI, FULL Ainv + Z) ==========\n"
        << "N_all=" << pack.N << ", M_used=" << pack.used_animals.size() << ", nobs=" << pack.nobs
        << ", p=" << pack.p;
    switch (o.trace_mode) {
        case TRACE_FDIFF: log << ", trace=finite-difference score\n"; break;
        case TRACE_EXACT: log << ", trace=exact MME-column solve\n"; break;
        // The logged probe count has a floor of 5: a score of 2 prints m=5, a score of 30 prints
        // m=30.
        default: log << ", trace=Hutchinson, m=" << std::max(5, o.hutch_score) << "\n"; break;
    }
    std::vector<std::string> warnings;
    const bool forced = o.mme_reml_mode == MME_REML_OBSERVED_ONLY;
    // A forced request skips the size test; in auto mode the numbers of animals and records
    // decide.
    if (forced || (o.mme_reml_mode == MME_REML_AUTO && should_use_observed_dense_reml_for_mme(pack.N, pack.nobs))) {
        const ObservedRouteTexts texts = {"⚠️  Observed-only REML acceleration unavailable: ",
                                          "Observed-only MME REML requested but unavailable: ",
                                          "   Falling back to legacy full-Ainv MME REML.\n", AINV_ONLY_PCG_WARNING};
        // True means the observed route has finished its own reports and files. Otherwise control
        // falls through to the full fit, taking along the warnings collected here.
        if (run_observed_route_guarded(
                [&] { run_mme_uni_observed_route(o, log, Ainv, ainv_scale, ids, Asolver, settings, pack); }, forced,
                settings.backend == MME_BACKEND_PCG && o.pedigree.empty(), texts, warnings, log))
            return 0;
    }

    CSolver C;
    configure_csolver(C, settings);
    SparseSingleFitSettings fit_settings;
    fit_settings.step_method = o.step_method;
    fit_settings.step0 = o.step0;
    fit_settings.max_iter = o.max_iter_mme;
    fit_settings.trace_mode = o.trace_mode;
    fit_settings.hutch_probes = o.hutch_score;
    fit_settings.hutch_seed = settings.hutch_seed;
    // The records standardised once, for the fit and the BLUP: C stays set up
    // at the final point, and the BLUP solves with it without factorising again.
    const StandardisedPack1 standardised = standardise_pack1(pack);
    MMEUniFullResult result = fit_sparse_single_trait(standardised, Ainv, Asolver, C, fit_settings, log);
    // Carries the warnings from the attempted observed route into the result file's header.
    result.warnings = std::move(warnings);
    report_mme_uni_full(o, log, pack, result);
    // Passes the estimates together with the same point on the standardised scale, which belongs
    // to the records C was fitted on.
    if (o.predict_single)
        write_mme_uni_blup(o, log, Ainv, ids, pack, result.params, C, &standardised, &result.standardised_params);
    return 0;
}

}  // namespace quennix
