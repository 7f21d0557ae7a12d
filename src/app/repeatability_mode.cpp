#include "app/repeatability_mode.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/kernel_checks.h"
#include "app/record_models.h"
#include "core/output_file.h"
#include "genotype/kinship_read.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/fit_records.h"
#include "phenotype/incidence.h"
#include "reml_maternal/component_names.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_maternal/record_kernels.h"
#include "reml_maternal/repeatability_prediction.h"
#include "reml_maternal/repeatability_reliability.h"
#include "reml_multi/multi_component_report.h"

namespace quennix {

namespace {

std::string column_or_na(int column) { return column >= 0 ? std::to_string(column + 1) : std::string("NA"); }

Records read_records(const RunOptions& o, const std::vector<std::string>& kinship_ids, Logger& log) {
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());
    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    DensePhenotype phenotype = readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, true, log.console);
    Records r;
    r.y = std::get<0>(phenotype).col(0);
    r.X = std::move(std::get<2>(phenotype));
    r.x_labels = std::move(std::get<5>(phenotype));
    r.record_ids = std::move(std::get<3>(phenotype));
    r.animals = unique_ids_preserve_order(r.record_ids).size();
    log << "\t" << r.record_ids.size() << " repeat records loaded\n";
    log << "\t" << r.animals << " animals with records\n";
    check_records_before_fit(r.y, r.X, r.x_labels);
    return r;
}

void log_test_day_columns(const RunOptions& o, Logger& log) {
    log << "👉 Test-day fixed effects:";
    if (o.htd_col >= 0) log << " HTD column " << (o.htd_col + 1);
    if (o.dim_col >= 0) log << (o.htd_col >= 0 ? "," : "") << " DIM column " << (o.dim_col + 1);
    log << "\n";
}

InputSummary input_summary(const RunOptions& o, const Records& r, std::size_t total_animals) {
    return {{"Analysis", o.test_day ? "Single-trait test-day repeatability model" : "Single-trait repeatability model"},
            {"Phenotype file", o.phefile},
            {"Kinship file", o.kin_file},
            {"Phenotype position", std::to_string(o.phe_pos + 1)},
            {"HTD column", column_or_na(o.htd_col)},
            {"DIM column", column_or_na(o.dim_col)},
            {"Effective records", std::to_string(r.record_ids.size())},
            {"Animals with records", std::to_string(r.animals)},
            {"Total animals", std::to_string(total_animals)},
            {"Fixed effects", std::to_string(r.X.cols())},
            {"Output prefix", o.out}};
}

// PEV and reliability of both effects; without them the EBV file is written
// in its short layout.
RepeatabilityReliabilityStats reliability_step(const KinshipWithIds& kinship, const Records& r,
                                               const MultiComponentREMLResult& fit, Logger& log) {
    RepeatabilityReliabilityStats stats;
    try {
        stats = computeDenseRepeatabilityReliabilityExactP(kinship.first, r.record_ids, kinship.second, r.X,
                                                           fit.sigma[0], fit.sigma[1], fit.sigma[2], log);
    } catch (const std::bad_alloc&) {
        log << "⚠️  Reliability skipped: not enough memory for the reliability matrices.\n";
        stats = RepeatabilityReliabilityStats{};
    }
    if (!stats.ok)
        log << "⚠️  Reliability requested but could not be calculated; "
            << "repeatability EBV file will omit PEV/Reliability.\n";
    return stats;
}

// Breeding values for every kinship ID, then the fixed effects of the same
// factorisation of V; the .ebv, .beta and .anova files are one set.
void predict(const RunOptions& o, KinshipWithIds& kinship, const std::vector<Eigen::MatrixXd>& record_kernels,
             const Records& r, const MultiComponentREMLResult& fit, Logger& log) {
    log << "\n🏃 Predicting repeatability random effects...\n";
    if (kinship.first.size() == 0) {
        log << "   Prediction/reliability requires full dense double kinship; reloading full GRM as float64.\n";
        kinship = read_kinship_auto(log.console.err, o.kin_file, {}, true);
    }
    const RecordGlsSolution gls = solve_record_gls(record_kernels, fit.sigma, r.X, r.y);
    log << "   ✓ Fixed effects computed\n";
    const MultiComponentResult effects =
        predict_repeatability_effects(kinship.first, kinship.second, r.record_ids, gls, fit.sigma, log);
    RepeatabilityReliabilityStats reliability;
    if (o.reliability) reliability = reliability_step(kinship, r, fit, log);

    OutputSet files;
    const std::string saved =
        writeRepeatabilityEBV(effects, kinship.second, o.out, reliability.ok ? &reliability : nullptr, files);
    printFixedEffectsAndANOVA(log, fixed_effect_result(gls, fit.sigma[fit.sigma.size() - 1]), r.x_labels, r.X, r.y,
                              o.out, files);
    files.commit();
    log << saved;
}

int run(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, {model_result_path(o.out), multi_reml_iteration_trace_path(o.out),
                                  model_ebv_path(o.out), o.out + ".beta", o.out + ".anova"});
    const std::string model = o.test_day ? "test-day repeatability" : "repeatability";
    log << "=== Single-Trait " << (o.test_day ? "Test-Day " : "") << "Repeatability "
        << (o.he ? "HE" : "REML") << " Analysis ===\n";
    const MultiVarMethod engine =
        choose_record_model_engine(o, log, o.test_day ? "Test-day repeatability" : "Repeatability", "Repeatability");
    const bool float_path = o.precision == PRECISION_FLOAT32 && engine == MultiVarMethod::PcgSlq && !o.he;

    // The double path keeps the whole kinship for the record kernel and the prediction.
    KinshipWithIds kinship;
    std::vector<std::string> kinship_ids;
    if (float_path) {
        kinship_ids = read_kinship_ids_auto(log.console.err, o.kin_file);
    } else {
        kinship = read_kinship_auto(log.console.err, o.kin_file, {}, true);
        require_relationship_kernel(o, kinship.first, o.kin_file, kinship.second);
        kinship_ids = kinship.second;
    }
    log << "\t" << kinship_ids.size() << " individuals were detected in the kinship file.\n";
    const Records r = read_records(o, kinship_ids, log);
    if (o.test_day) log_test_day_columns(o, log);
    if (r.animals == r.record_ids.size())
        log << "⚠️  No repeated IDs were found after filtering. Permanent environment variance may converge to the "
               "boundary.\n";
    const std::vector<std::string> names = resolveRepeatabilityComponentNames(o.kin_file, o.component_names);

    std::vector<Eigen::MatrixXd> kernels;
    std::vector<Eigen::MatrixXf> kernels_f;
    if (float_path) {
        log << "👉 Building record-level genetic kernel (float32)...\n";
        KinshipWithIdsF R = read_kinship_auto_float(log.console.err, o.kin_file, r.record_ids);
        require_relationship_kernel(o, R.first, o.kin_file, r.record_ids);
        kernels_f.push_back(std::move(R.first));
        log << "👉 Building permanent-environment kernel (float32)...\n";
        kernels_f.push_back(buildGroupingKernelTyped<float>(r.record_ids));
        log << "   Compute precision: float32 record-level kernels for repeatability PCG-SLQ; REML scalars remain "
               "float64.\n";
    } else {
        log << "👉 Building record-level genetic kernel...\n";
        kernels.push_back(buildRecordLevelKinshipFromIndicesTyped(
            kinship.first, map_random_effect_ids_to_indices(r.record_ids, kinship.second)));
        log << "👉 Building permanent-environment kernel...\n";
        kernels.push_back(buildGroupingKernelTyped<double>(r.record_ids));
    }

    MultiComponentREMLResult fit;
    if (o.he) {
        log << "   REML iterations will be skipped because --he/--he-regression was specified.\n"
            << "   HE max pairs: " << o.he_max_pairs << "\n";
    } else {
        log << "\n🧮 Using " << model << " " << multi_var_method_name(engine) << " REML algorithm...\n"
            << "   Maximum likelihood estimation\n\n";
    }
    fit = float_path ? fit_record_model(kernels_f, r, names, o, log) : fit_record_model(engine, kernels, r, names, o, log);
    writeRepeatabilityResults(fit, o.out, input_summary(o, r, kinship_ids.size()), log);
    if (!o.predict_single) return 0;
    if (float_path) kernels = widen_kernels(kernels_f);
    predict(o, kinship, kernels, r, fit, log);
    return 0;
}

}  // namespace

int run_dense_repeatability_mode(const RunOptions& o, Logger& log) {
    try {
        return run(o, log);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            "Not enough memory for the dense repeatability model: it holds several n x n matrices over the "
            "records (8 bytes per entry each); reduce the records or use --MME.");
    }
}

}  // namespace quennix
