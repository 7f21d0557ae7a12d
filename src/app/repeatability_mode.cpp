/*
 * Fits repeated records as a genetic kernel plus a kernel grouping records by their own animal,
 * through the steps shared in record_models. Engine and precision are settled before the data are
 * loaded, because they decide whether the whole kinship or just its IDs are read. The record IDs
 * then serve twice, to bring the kinship to record level and as the grouping labels. The variance
 * report is written before prediction, which runs only on request and needs the kernels in double.
 */
#include "app/repeatability_mode.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/column_list.h"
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

Records read_records(const RunOptions& o, const std::vector<std::string>& kinship_ids, Logger& log) {
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());
    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    DensePhenotype phenotype = readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, true, log.console);
    Records r;
    r.y = std::get<0>(phenotype).col(0);
    r.X = std::move(std::get<2>(phenotype));
    r.x_labels = std::move(std::get<5>(phenotype));
    r.record_ids = std::move(std::get<3>(phenotype));
    // Repeats are kept, so animals are counted separately: IDs A, A, B give 3 records and 2
    // animals. The run compares the two counts to detect data without repeats.
    r.animals = unique_ids_preserve_order(r.record_ids).size();
    log << "\t" << r.record_ids.size() << " repeat records loaded\n";
    log << "\t" << r.animals << " animals with records\n";
    check_records_before_fit(r.y, r.X, r.x_labels);
    return r;
}

void log_test_day_columns(const RunOptions& o, Logger& log) {
    log << "👉 Test-day fixed effects:";
    // Columns are stored from 0 and shown from 1, and the comma appears only when both are given:
    // 4 and 5 print as HTD column 5, DIM column 6.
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

// The repeatability model's second effect is each record's own animal.
void predict(const RunOptions& o, KinshipWithIds& kinship, const std::vector<Eigen::MatrixXd>& record_kernels,
             const Records& r, const MultiComponentREMLResult& fit, Logger& log) {
    // The lambdas hold references to the arguments, so model must not outlive this call. Its gls
    // member stays empty, which makes predict_record_model solve over the record kernels.
    RecordModelPrediction model;
    model.heading = "\n🏃 Predicting repeatability random effects...\n";
    model.effects = [&](const KinshipWithIds& k, const RecordGlsSolution& gls) {
        return predict_repeatability_effects(k.first, k.second, r.record_ids, gls, fit.sigma, log);
    };
    // The variances are read by position: 0 genetic, 1 permanent environment, 2 residual, so a
    // change in kernel order must be matched here.
    model.reliability = [&](const KinshipWithIds& k) {
        return computeDenseRepeatabilityReliabilityExactP(k.first, r.record_ids, k.second, r.X, fit.sigma[0],
                                                          fit.sigma[1], fit.sigma[2], log);
    };
    model.ebv_word = "repeatability";
    model.write_ebv = [&](const MultiComponentResult& effects, const std::vector<std::string>& ids,
                          const RepeatabilityReliabilityStats* reliability, OutputSet& files) {
        return writeRepeatabilityEBV(effects, ids, o.out, reliability, files);
    };
    predict_record_model(o, kinship, record_kernels, r, fit, model, log);
}

int run(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, record_model_output_paths(o.out));
    const std::string model = o.test_day ? "test-day repeatability" : "repeatability";
    log << "=== Single-Trait " << (o.test_day ? "Test-Day " : "") << "Repeatability "
        << (o.he ? "HE" : "REML") << " Analysis ===\n";
    const MultiVarMethod engine =
        choose_record_model_engine(o, log, o.test_day ? "Test-day repeatability" : "Repeatability", "Repeatability");
    const bool float_path = record_model_float_path(o, engine);

    // The double path keeps the whole kinship for the record kernel and the prediction.
    RecordModelKinship kinship = read_record_model_kinship(o, float_path, log);
    const Records r = read_records(o, kinship.ids, log);
    if (o.test_day) log_test_day_columns(o, log);
    // With one record per animal the grouping kernel is the identity, the same matrix as the
    // residual's, so the data cannot split the two variances; the run still goes on.
    if (r.animals == r.record_ids.size())
        log << "⚠️  No repeated IDs were found after filtering. Permanent environment variance may converge to the "
               "boundary.\n";
    const std::vector<std::string> names = resolveRepeatabilityComponentNames(o.kin_file, o.component_names);

    RecordModelKernels kernels = build_record_model_kernels(o, float_path, kinship.kinship, r, r.record_ids,
                                                            "permanent-environment kernel", "repeatability", log);

    log_record_model_fit_start(o, engine, model, log);
    // With --he float_path is false, so HE regression gets the double kernels; the vector not
    // chosen here is empty on either path.
    const MultiComponentREMLResult fit = float_path ? fit_record_model(kernels.f, r, names, o, log)
                                                    : fit_record_model(engine, kernels.d, r, names, o, log);
    writeRepeatabilityResults(fit, o.out, input_summary(o, r, kinship.ids.size()), log);
    if (!o.predict_single) return 0;
    // Prediction takes double kernels; widening empties the float ones, so kernels.f must not be
    // used after this.
    if (float_path) kernels.d = widen_kernels(kernels.f);
    predict(o, kinship.kinship, kernels.d, r, fit, log);
    return 0;
}

}  // namespace

// Wraps the whole run, so running out of memory while loading the kinship gets the same message as
// during the fit.
int run_dense_repeatability_mode(const RunOptions& o, Logger& log) {
    return run_with_record_model_memory_message([&] { return run(o, log); }, "repeatability");
}

}  // namespace quennix
