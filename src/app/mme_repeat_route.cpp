#include "app/mme_repeat_route.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/mme_single_trait.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "phenotype/fit_records.h"
#include "phenotype/mme_repeat_loader.h"
#include "reml_maternal/component_names.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_maternal/repeat_mme_run.h"

namespace quennix {

namespace {

std::string column_or_na(int column) { return column >= 0 ? std::to_string(column + 1) : std::string("NA"); }

void log_size_line(const RunOptions& o, const DataPackRepeat1& pack, bool with_dams, Logger& log) {
    log << "N_all=" << pack.N << ", M_used=" << pack.used_animals.size() << ", nobs=" << pack.nobs
        << ", p=" << pack.p;
    if (with_dams) log << ", dams_used=" << pack.used_levels.size();
    switch (o.trace_mode) {
        case TRACE_FDIFF: log << ", trace=finite-difference score\n"; break;
        case TRACE_EXACT: log << ", trace=exact MME-column solve\n"; break;
        default: log << ", trace=Hutchinson, m=" << std::max(5, o.hutch_score) << "\n"; break;
    }
}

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
    const Repeat1MMEPrediction prediction =
        predict_repeat1_mme(variant, Ainv, pack, params, C, o.reliability, log);
    OutputSet files;
    const bool anova_written =
        write_beta_and_anova_from_solver(files, o.out, pack.beta_names, prediction.blup.beta, C, pack.p,
                                         pack.p + 2 * pack.N, params.se2, pack.nobs - pack.p, log.console.out);
    const RepeatabilityReliabilityStats* reliability = prediction.reliability.ok ? &prediction.reliability : nullptr;
    const std::string ebv_lines =
        pack.second_name == "MaternalEnv" ? writeMaternalEnvEBV(prediction.effects, ids, o.out, reliability, files)
                                          : writeRepeatabilityEBV(prediction.effects, ids, o.out, reliability, files);
    files.commit();
    report_mme_fixed_effect_files(o.out, anova_written);
    log << ebv_lines;
}

int run_repeatability(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                      SparseInverseSolver& Asolver, const MMESolverSettings& settings) {
    const std::string model = o.test_day ? "test-day repeatability" : "repeatability";
    log << "\n========== Univariate " << model << " mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n";
    if (o.test_day) {
        log << "Test-day fixed effects:";
        if (o.htd_col >= 0) log << " HTD column " << (o.htd_col + 1);
        if (o.htd_col >= 0 && o.dim_col >= 0) log << ",";
        if (o.dim_col >= 0) log << " DIM column " << (o.dim_col + 1);
        log << "\n";
    }
    const DataPackRepeat1 pack = read_repeatability_with_covars_allow_missing(
        o.phefile, ids, o.phe_pos, o.covar_work, o.qcovar_work, log.console.out);
    check_records_before_fit(pack.y, pack.X, pack.beta_names);
    log << "\n========== AI-REML (UNI " << model << ", FULL Ainv + Z + PE) ==========\n";
    log_size_line(o, pack, false, log);

    const Repeat1MMEVariant variant = repeat1_repeatability_variant();
    CSolver C;
    configure_csolver(C, settings);
    Repeat1MMEFit fit = fit_repeat1_mme(variant, Ainv, Asolver, pack, C,
                                        fit_settings(o, resolveRepeatabilityComponentNames(o.kin_file, o.component_names)),
                                        log);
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
    writeRepeatabilityResults(fit.result, o.out, pairs, log);
    if (o.predict_single)
        write_repeat1_blup(o, log, Ainv, ids, pack, variant, fit.params, C,
                           "\n========== Step6: BLUP (repeatability EBV) + Fixed effects inference ==========\n");
    return 0;
}

}  // namespace

int run_repeat1_mme_analysis(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                             const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                             const MMESolverSettings& settings) {
    (void)ainv_scale;
    return run_repeatability(o, log, Ainv, ids, Asolver, settings);
}

}  // namespace quennix
