/*
 * Fits a direct genetic effect and an environment shared through the dam, by REML or HE, and
 * predicts both effects on request. The kinship is read first, because the records and dams are
 * matched to its IDs; then the two record kernels are built, diagnosed and fitted. Kernel 0 is the
 * genetic one and kernel 1 the dam grouping, and the variances in fit.sigma are used in that order
 * with the residual last. float_path, set once, decides whether the float or the double kernels
 * are used, and each later step has to follow it.
 */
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

// Column positions are held from zero and printed from one, so a phe_pos of 3 is reported as 4.
// The rows of the diagnostic come after the fixed ones.
InputSummary input_summary(const RunOptions& o, const RecordsWithDams& d, std::size_t total_animals,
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

// The maternal environment's second effect is each record's dam.
void predict(const RunOptions& o, KinshipWithIds& kinship, const std::vector<Eigen::MatrixXd>& record_kernels,
             const RecordsWithDams& d, const MultiComponentREMLResult& fit, Logger& log) {
    // The model is a set of callbacks for the shared prediction driver, which supplies the kinship
    // and the GLS solution. They capture this function's arguments by reference, so the model must
    // not outlive this call.
    RecordModelPrediction model;
    model.heading = "\n🏃 Predicting direct genetic and maternal-environment effects...\n";
    model.effects = [&](const KinshipWithIds& k, const RecordGlsSolution& gls) {
        return predict_two_effects(k.first, k.second, d.records.record_ids, d.dams, gls, fit.sigma, log);
    };
    // The three variances are passed one by one, in the order genetic, maternal environment,
    // residual. Reordering the record kernels would mean reordering them here too.
    model.reliability = [&](const KinshipWithIds& k) {
        return computeDenseRepeatabilityReliabilityExactP(k.first, d.records.record_ids, d.dams, k.second,
                                                          d.records.X, fit.sigma[0], fit.sigma[1], fit.sigma[2], log,
                                                          "maternal environment", "maternal-environment");
    };
    model.ebv_word = "maternal-environment";
    model.write_ebv = [&](const MultiComponentResult& effects, const std::vector<std::string>& ids,
                          const RepeatabilityReliabilityStats* reliability, OutputSet& files) {
        return writeMaternalEnvEBV(effects, ids, o.out, reliability, files);
    };
    predict_record_model(o, kinship, record_kernels, d.records, fit, model, log);
}

int run(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, record_model_output_paths(o.out));
    log << "=== Single-Trait Maternal Environment " << (o.he ? "HE" : "REML") << " Analysis ===\n";
    const MultiVarMethod engine = choose_record_model_engine(o, log, "Maternal-environment", "Maternal-environment");
    const bool float_path = record_model_float_path(o, engine);

    RecordModelKinship kinship = read_record_model_kinship(o, float_path, log);
    const RecordsWithDams d = read_dam_records(o, kinship.ids, "maternal environment", "Maternal environment", log);
    const Records& r = d.records;

    RecordModelKernels kernels = build_record_model_kernels(
        o, float_path, kinship.kinship, r, d.dams, "maternal-environment grouping kernel", "maternal-environment", log);
    // In W W' two records share a 1 when they have the same dam: dams A, A, B give the rows 1 1 0,
    // 1 1 0 and 0 0 1. If every dam had a single record, the matrix would be the identity and its
    // variance could not be told from the residual's, so the data are diagnosed before the fit.
    MaternalEnvIdentifiabilityDiagnostic diagnostic;
    if (float_path) {
        // The diagnostic works on double matrices. These widened copies live only inside this
        // block and are freed before the fit; for 20,000 records each takes 3.2 GB.
        const Eigen::MatrixXd R = kernels.f[0].cast<double>(), M = kernels.f[1].cast<double>();
        diagnostic = diagnose_maternal_env_identifiability(d.dams, &R, &M);
    } else {
        diagnostic = diagnose_maternal_env_identifiability(d.dams, &kernels.d[0], &kernels.d[1]);
    }
    write_maternal_env_identifiability_diagnostics(log, diagnostic);
    const std::vector<std::string> names = resolveMaternalEnvComponentNames(o.kin_file, o.component_names);

    log_record_model_fit_start(o, engine, "maternal-environment", log);
    // The float overload takes no engine, because the engine already went into the choice of
    // float_path.
    MultiComponentREMLResult fit = float_path ? fit_record_model(kernels.f, r, names, o, log)
                                              : fit_record_model(engine, kernels.d, r, names, o, log);
    // Joined to the fit's own warnings before the results are written, so the writer receives both
    // kinds.
    fit.warnings.insert(fit.warnings.end(), diagnostic.warnings.begin(), diagnostic.warnings.end());
    writeMaternalEnvResults(fit, o.out, input_summary(o, d, kinship.ids.size(), diagnostic), log);
    if (!o.predict_single) return 0;
    // Prediction takes double kernels while this path was fitted from the float ones. Without the
    // widening, predict would not receive the kernels behind the estimates.
    if (float_path) kernels.d = widen_kernels(kernels.f);
    predict(o, kinship.kinship, kernels.d, d, fit, log);
    return 0;
}

}  // namespace

// The whole run, from reading to prediction, is one callable, so the wrapper covers the
// allocations of every step.
int run_dense_maternal_env_mode(const RunOptions& o, Logger& log) {
    return run_with_record_model_memory_message([&] { return run(o, log); }, "maternal-environment");
}

}  // namespace quennix
