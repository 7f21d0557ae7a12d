#include "app/maternal_env_mode.h"

#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/kernel_checks.h"
#include "app/record_models.h"
#include "core/output_file.h"
#include "genotype/kinship_read.h"
#include "phenotype/cell_rules.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/fit_records.h"
#include "reml_maternal/component_names.h"
#include "reml_maternal/group_column.h"
#include "reml_maternal/maternal_env_diagnostic.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_maternal/record_kernels.h"
#include "reml_maternal/repeatability_prediction.h"
#include "reml_maternal/repeatability_reliability.h"
#include "reml_multi/multi_component_report.h"

namespace quennix {

namespace {

struct DamRecords {
    Records records;
    std::vector<std::string> dams;  // one per record, cleaned: empty when unknown or outside the kinship
    std::size_t distinct_dams = 0;
};

DamRecords read_dam_records(const RunOptions& o, const std::vector<std::string>& kinship_ids, Logger& log) {
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());
    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    std::vector<std::uint64_t> lines;
    DensePhenotype phenotype =
        readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, false, log.console, &lines);
    DamRecords d;
    Records& r = d.records;
    r.y = std::get<0>(phenotype).col(0);
    r.X = std::move(std::get<2>(phenotype));
    r.x_labels = std::move(std::get<5>(phenotype));
    r.record_ids = std::move(std::get<3>(phenotype));
    r.animals = r.record_ids.size();
    // The dam of each record from the very line the reader kept.
    d.dams = extract_group_ids_for_selected_samples(o.phefile, o.dam_col, lines, r.record_ids);
    std::size_t missing = 0, outside = 0;
    std::unordered_set<std::string> seen;
    for (std::string& dam : d.dams) {
        if (dam.empty()) {
            ++missing;
        } else if (!id_set.count(dam)) {
            dam.clear();
            ++outside;
        } else {
            seen.insert(dam);
        }
    }
    d.distinct_dams = seen.size();
    log << "\t" << r.record_ids.size() << " effective records...\n";
    log << "\t" << d.distinct_dams << " dams represented after filtering\n";
    if (missing >= 1)
        log << "⚠️  " << missing
            << " records have missing/unknown dam IDs; maternal environment incidence is set to zero for those rows.\n";
    if (outside >= 1)
        log << "⚠️  " << outside
            << " records have dam IDs not present in the kinship ID list; maternal environment incidence is set to "
               "zero for those rows.\n";
    if (d.distinct_dams == 0)
        log << "⚠️  No valid dam IDs remained after filtering. Maternal environment variance may converge to the "
               "boundary.\n";
    check_records_before_fit(r.y, r.X, r.x_labels);
    return d;
}

InputSummary input_summary(const RunOptions& o, const DamRecords& d, std::size_t total_animals,
                           const MaternalEnvIdentifiabilityDiagnostic& diagnostic) {
    InputSummary rows = {{"Analysis", "Single-trait maternal environment model"},
                         {"Phenotype file", o.phefile},
                         {"Kinship file", o.kin_file},
                         {"Phenotype position", std::to_string(o.phe_pos + 1)},
                         {"Dam column", std::to_string(o.dam_col + 1)},
                         {"Effective records", std::to_string(d.records.record_ids.size())},
                         {"Dams represented", std::to_string(d.distinct_dams)},
                         {"Total animals", std::to_string(total_animals)},
                         {"Fixed effects", std::to_string(d.records.X.cols())},
                         {"Output prefix", o.out}};
    for (auto& row : maternal_env_identifiability_summary_pairs(diagnostic)) rows.push_back(std::move(row));
    return rows;
}

RepeatabilityReliabilityStats reliability_step(const KinshipWithIds& kinship, const DamRecords& d,
                                               const MultiComponentREMLResult& fit, Logger& log) {
    RepeatabilityReliabilityStats stats;
    try {
        stats = computeDenseRepeatabilityReliabilityExactP(kinship.first, d.records.record_ids, d.dams, kinship.second,
                                                           d.records.X, fit.sigma[0], fit.sigma[1], fit.sigma[2], log,
                                                           "maternal environment", "maternal-environment");
    } catch (const std::bad_alloc&) {
        log << "⚠️  Reliability skipped: not enough memory for the reliability matrices.\n";
        stats = RepeatabilityReliabilityStats{};
    }
    if (!stats.ok)
        log << "⚠️  Reliability requested but could not be calculated; "
            << "maternal-environment EBV file will omit PEV/Reliability.\n";
    return stats;
}

void predict(const RunOptions& o, KinshipWithIds& kinship, const std::vector<Eigen::MatrixXd>& record_kernels,
             const DamRecords& d, const MultiComponentREMLResult& fit, Logger& log) {
    const Records& r = d.records;
    log << "\n🏃 Predicting direct genetic and maternal-environment effects...\n";
    if (kinship.first.size() == 0) {
        log << "   Prediction/reliability requires full dense double kinship; reloading full GRM as float64.\n";
        kinship = read_kinship_auto(log.console.err, o.kin_file, {}, true);
    }
    const RecordGlsSolution gls = solve_record_gls(record_kernels, fit.sigma, r.X, r.y);
    log << "   ✓ Fixed effects computed\n";
    const MultiComponentResult effects =
        predict_two_effects(kinship.first, kinship.second, r.record_ids, d.dams, gls, fit.sigma, log);
    RepeatabilityReliabilityStats reliability;
    if (o.reliability) reliability = reliability_step(kinship, d, fit, log);

    OutputSet files;
    const std::string saved =
        writeMaternalEnvEBV(effects, kinship.second, o.out, reliability.ok ? &reliability : nullptr, files);
    printFixedEffectsAndANOVA(log, fixed_effect_result(gls, fit.sigma[fit.sigma.size() - 1]), r.x_labels, r.X, r.y,
                              o.out, files);
    files.commit();
    log << saved;
}

int run(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, {model_result_path(o.out), multi_reml_iteration_trace_path(o.out),
                                  model_ebv_path(o.out), o.out + ".beta", o.out + ".anova"});
    log << "=== Single-Trait Maternal Environment " << (o.he ? "HE" : "REML") << " Analysis ===\n";
    const MultiVarMethod engine = choose_record_model_engine(o, log, "Maternal-environment", "Maternal-environment");
    const bool float_path = o.precision == PRECISION_FLOAT32 && engine == MultiVarMethod::PcgSlq && !o.he;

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
    const DamRecords d = read_dam_records(o, kinship_ids, log);
    const Records& r = d.records;

    std::vector<Eigen::MatrixXd> kernels;
    std::vector<Eigen::MatrixXf> kernels_f;
    if (float_path) {
        log << "👉 Building record-level genetic kernel (float32)...\n";
        KinshipWithIdsF R = read_kinship_auto_float(log.console.err, o.kin_file, r.record_ids);
        require_relationship_kernel(o, R.first, o.kin_file, r.record_ids);
        kernels_f.push_back(std::move(R.first));
        log << "👉 Building maternal-environment grouping kernel (float32)...\n";
        kernels_f.push_back(buildGroupingKernelTyped<float>(d.dams));
        log << "   Compute precision: float32 record-level kernels for maternal-environment PCG-SLQ; REML scalars "
               "remain float64.\n";
    } else {
        log << "👉 Building record-level genetic kernel...\n";
        kernels.push_back(buildRecordLevelKinshipFromIndicesTyped(
            kinship.first, map_random_effect_ids_to_indices(r.record_ids, kinship.second)));
        log << "👉 Building maternal-environment grouping kernel...\n";
        kernels.push_back(buildGroupingKernelTyped<double>(d.dams));
    }
    MaternalEnvIdentifiabilityDiagnostic diagnostic;
    if (float_path) {
        const Eigen::MatrixXd R = kernels_f[0].cast<double>(), M = kernels_f[1].cast<double>();
        diagnostic = diagnose_maternal_env_identifiability(d.dams, &R, &M);
    } else {
        diagnostic = diagnose_maternal_env_identifiability(d.dams, &kernels[0], &kernels[1]);
    }
    write_maternal_env_identifiability_diagnostics(log, diagnostic);
    const std::vector<std::string> names = resolveMaternalEnvComponentNames(o.kin_file, o.component_names);

    if (o.he) {
        log << "   REML iterations will be skipped because --he/--he-regression was specified.\n"
            << "   HE max pairs: " << o.he_max_pairs << "\n";
    } else {
        log << "\n🧮 Using maternal-environment " << multi_var_method_name(engine) << " REML algorithm...\n"
            << "   Maximum likelihood estimation\n\n";
    }
    MultiComponentREMLResult fit =
        float_path ? fit_record_model(kernels_f, r, names, o, log) : fit_record_model(engine, kernels, r, names, o, log);
    fit.warnings.insert(fit.warnings.end(), diagnostic.warnings.begin(), diagnostic.warnings.end());
    writeMaternalEnvResults(fit, o.out, input_summary(o, d, kinship_ids.size(), diagnostic), log);
    if (!o.predict_single) return 0;
    if (float_path) kernels = widen_kernels(kernels_f);
    predict(o, kinship, kernels, d, fit, log);
    return 0;
}

}  // namespace

int run_dense_maternal_env_mode(const RunOptions& o, Logger& log) {
    try {
        return run(o, log);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(
            "Not enough memory for the dense maternal-environment model: it holds several n x n matrices over the "
            "records (8 bytes per entry each); reduce the records or use --MME.");
    }
}

}  // namespace quennix
