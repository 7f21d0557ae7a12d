/*
 * Carries a record-level run from reading to prediction, for models with a genetic kernel and a
 * grouping kernel over the records. The engine is chosen first, since together with the precision
 * it decides whether the kernels are held in float or in double; kinship, records, kernels and fit
 * follow. Genetic first, grouping second is the order that component names and variances share,
 * with the residual variance last. An empty kinship matrix marks the float path, and prediction
 * reloads it in double.
 */
#include "app/record_models.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "app/kernel_checks.h"
#include "core/output_file.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/fit_records.h"
#include "reml_maternal/group_column.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_maternal/record_kernels.h"
#include "reml_multi/exact_reml.h"
#include "reml_multi/multi_component_report.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/lowrank_reml.h"
#include "reml_multi/pcg_slq_evaluation.h"
#include "reml_multi/pcg_slq_reml.h"

namespace quennix {

namespace {

// Serves both precisions, so the float and double routes run with the same settings. The
// hutch_score setting is held at 5 or more: 2 becomes 5, while the default of 48 passes unchanged.
template <typename KernelMatrix>
MultiComponentREMLResult fit_pcg_slq(const std::vector<KernelMatrix>& kernels, const Records& r,
                                     const std::vector<std::string>& names, const RunOptions& o, Logger& log) {
    return estimateVarianceByREML_PCG_SLQ(kernels, r.X, r.y, names, log, o.max_iter, std::max(5, o.hutch_score),
                                          MULTI_PCG_SLQ_LANCZOS_STEPS, MULTI_PCG_SLQ_MAXIT, MULTI_PCG_SLQ_TOL,
                                          o.probe_dist, o.probe_seed, o.step_method, o.precision);
}

}  // namespace

// Dams outside the kinship are blanked rather than their records dropped, so y, X, record_ids and
// dams keep the same length and row order, and a blank label later groups nothing.
RecordsWithDams read_dam_records(const RunOptions& o, const std::vector<std::string>& kinship_ids,
                            const std::string& incidence_word, const std::string& variance_word, Logger& log) {
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());
    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    std::vector<std::uint64_t> lines;
    DensePhenotype phenotype =
        readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, false, log.console, &lines);
    RecordsWithDams d;
    Records& r = d.records;
    r.y = std::get<0>(phenotype).col(0);
    r.X = std::move(std::get<2>(phenotype));
    r.x_labels = std::move(std::get<5>(phenotype));
    r.record_ids = std::move(std::get<3>(phenotype));
    r.animals = r.record_ids.size();
    // The dam of each record from the very line the reader kept.
    d.dams = extract_group_ids_for_selected_samples(o.phefile, o.dam_col, lines, r.record_ids);
    // Dams A, blank, Z and A, with A alone in the kinship, give missing 1, outside 1 and one
    // distinct dam, leaving 4 - 1 - 1 = 2 valid rows.
    std::unordered_set<std::string> seen;
    for (std::string& dam : d.dams) {
        if (dam.empty()) {
            ++d.missing;
        } else if (!id_set.count(dam)) {
            dam.clear();
            ++d.outside;
        } else {
            seen.insert(dam);
        }
    }
    d.distinct_dams = seen.size();
    log << "\t" << r.record_ids.size() << " effective records...\n";
    log << "\t" << d.distinct_dams << " dams represented after filtering\n";
    if (d.missing >= 1)
        log << "⚠️  " << d.missing << " records have missing/unknown dam IDs; " << incidence_word
            << " incidence is set to zero for those rows.\n";
    if (d.outside >= 1)
        log << "⚠️  " << d.outside << " records have dam IDs not present in the kinship ID list; " << incidence_word
            << " incidence is set to zero for those rows.\n";
    if (d.distinct_dams == 0)
        log << "⚠️  No valid dam IDs remained after filtering. " << variance_word
            << " variance may converge to the boundary.\n";
    check_records_before_fit(r.y, r.X, r.x_labels);
    return d;
}

MultiVarMethod choose_record_model_engine(const RunOptions& o, Logger& log, const std::string& default_word,
                                          const std::string& mapping_word) {
    if (o.multi_var_method_given) return o.multi_var_method;
    // The given flag has to be tested before the value: var_method defaults to PcgSlq, so mapping
    // it unasked would turn the exact AI default into PCG-SLQ.
    if (!o.var_method_given) {
        log << "ℹ️  " << default_word << " model uses multi-component method exact-ai by default.\n";
        return MultiVarMethod::ExactAi;
    }
    const MultiVarMethod engine = o.var_method == DenseRemlMethod::LowRank  ? MultiVarMethod::LowRank
                                  : o.var_method == DenseRemlMethod::PcgSlq ? MultiVarMethod::PcgSlq
                                                                            : MultiVarMethod::ExactAi;
    log << "ℹ️  " << mapping_word << " model maps --var-method " << dense_reml_method_name(o.var_method)
        << " to multi-component method " << multi_var_method_name(engine) << ".\n";
    return engine;
}

MultiComponentREMLResult fit_record_model(MultiVarMethod engine, const std::vector<Eigen::MatrixXd>& kernels,
                                          const Records& r, const std::vector<std::string>& names,
                                          const RunOptions& o, Logger& log) {
    // HE regression overrides whatever engine was chosen, so this test has to come before the
    // switch.
    if (o.he) return estimateVarianceByHE(kernels, r.y, names, log, o.he_max_pairs, &r.X);
    switch (engine) {
        case MultiVarMethod::PcgSlq: return fit_pcg_slq(kernels, r, names, o, log);
        case MultiVarMethod::LowRank:
            return estimateVarianceByREML_LowRank(kernels, r.X, r.y, names, log, o.max_iter, o.lowrank_ratio,
                                                  o.lowrank_maxrank, o.step_method);
        case MultiVarMethod::ExactAi: break;
    }
    return estimateVarianceByREML_Fast(kernels, r.X, r.y, names, log, o.max_iter, o.step_method);
}

// Takes no engine and does not look at --he, so a caller must have had true from
// record_model_float_path before coming here.
MultiComponentREMLResult fit_record_model(const std::vector<Eigen::MatrixXf>& kernels, const Records& r,
                                          const std::vector<std::string>& names, const RunOptions& o, Logger& log) {
    return fit_pcg_slq(kernels, r, names, o, log);
}

// For two n x n kernels the peak is 20n² bytes: the finished copy at 8n², the second float kernel
// at 4n² and its new copy at 8n². Keeping both float kernels to the end would need 24n². The input
// vector keeps its length but holds empty matrices afterwards.
std::vector<Eigen::MatrixXd> widen_kernels(std::vector<Eigen::MatrixXf>& kernels) {
    std::vector<Eigen::MatrixXd> out;
    for (Eigen::MatrixXf& K : kernels) {
        out.push_back(K.cast<double>());
        K = Eigen::MatrixXf();  // released as soon as its copy exists
    }
    return out;
}

std::vector<std::string> record_model_output_paths(const std::string& prefix) {
    return {model_result_path(prefix), multi_reml_iteration_trace_path(prefix), model_ebv_path(prefix),
            prefix + ".beta", prefix + ".anova"};
}

// Float is the default precision, but without a method option the engine is exact AI, so a plain
// run still works in double.
bool record_model_float_path(const RunOptions& o, MultiVarMethod engine) {
    return o.precision == PRECISION_FLOAT32 && engine == MultiVarMethod::PcgSlq && !o.he;
}

RecordModelKinship read_record_model_kinship(const RunOptions& o, bool float_path, Logger& log) {
    RecordModelKinship k;
    // The matrix stays empty here, which predict_record_model later takes as the sign to load it
    // in double; the relationship check moves to build_record_model_kernels.
    if (float_path) {
        k.ids = read_kinship_ids_auto(log.console.err, o.kin_file);
    } else {
        k.kinship = read_kinship_auto(log.console.err, o.kin_file, {}, true);
        require_relationship_kernel(o, k.kinship.first, o.kin_file, k.kinship.second);
        k.ids = k.kinship.second;
    }
    log << "\t" << k.ids.size() << " individuals were detected in the kinship file.\n";
    return k;
}

// Fills either d or f, never both, and puts the genetic kernel first because variances are matched
// to kernels by position. On the float path the kinship argument is not used.
RecordModelKernels build_record_model_kernels(const RunOptions& o, bool float_path, const KinshipWithIds& kinship,
                                              const Records& r, const std::vector<std::string>& groups,
                                              const std::string& group_kernel, const std::string& model,
                                              Logger& log) {
    RecordModelKernels k;
    if (float_path) {
        log << "👉 Building record-level genetic kernel (float32)...\n";
        KinshipWithIdsF R = read_kinship_auto_float(log.console.err, o.kin_file, r.record_ids);
        require_relationship_kernel(o, R.first, o.kin_file, r.record_ids);
        k.f.push_back(std::move(R.first));
        log << "👉 Building " << group_kernel << " (float32)...\n";
        k.f.push_back(buildGroupingKernelTyped<float>(groups));
        log << "   Compute precision: float32 record-level kernels for " << model
            << " PCG-SLQ; REML scalars remain float64.\n";
    } else {
        log << "👉 Building record-level genetic kernel...\n";
        // Records A, A and B become three rows, the first two both pointing at A's row of the
        // kinship, so the kernel is records by records whatever the size of the kinship.
        k.d.push_back(buildRecordLevelKinshipFromIndicesTyped(
            kinship.first, map_random_effect_ids_to_indices(r.record_ids, kinship.second)));
        log << "👉 Building " << group_kernel << "...\n";
        k.d.push_back(buildGroupingKernelTyped<double>(groups));
    }
    return k;
}

void log_record_model_fit_start(const RunOptions& o, MultiVarMethod engine, const std::string& model, Logger& log) {
    if (o.he) {
        log << "   REML iterations will be skipped because --he/--he-regression was specified.\n"
            << "   HE max pairs: " << o.he_max_pairs << "\n";
    } else {
        log << "\n🧮 Using " << model << " " << multi_var_method_name(engine) << " REML algorithm...\n"
            << "   Maximum likelihood estimation\n\n";
    }
}

namespace {

// PEV and reliability of both effects; without them the EBV file is written
// in its short layout.
RepeatabilityReliabilityStats reliability_step(const KinshipWithIds& kinship, const RecordModelPrediction& model,
                                               Logger& log) {
    RepeatabilityReliabilityStats stats;
    // Caught here so that a memory shortage in this optional step costs only the PEV and
    // reliability; let through, it would reach run_with_record_model_memory_message and end the
    // run before the EBV file is written.
    try {
        stats = model.reliability(kinship);
    } catch (const std::bad_alloc&) {
        log << "⚠️  Reliability skipped: not enough memory for the reliability matrices.\n";
        stats = RepeatabilityReliabilityStats{};
    }
    if (!stats.ok)
        log << "⚠️  Reliability requested but could not be calculated; " << model.ebv_word
            << " EBV file will omit PEV/Reliability.\n";
    return stats;
}

}  // namespace

void predict_record_model(const RunOptions& o, KinshipWithIds& kinship,
                          const std::vector<Eigen::MatrixXd>& record_kernels, const Records& r,
                          const MultiComponentREMLResult& fit, const RecordModelPrediction& model, Logger& log) {
    log << model.heading;
    // Size zero means the fit ran in float. The reloaded matrix goes into the caller's object, and
    // the effects, reliability and EBV writer below work from it.
    if (kinship.first.size() == 0) {
        log << "   Prediction/reliability requires full dense double kinship; reloading full GRM as float64.\n";
        kinship = read_kinship_auto(log.console.err, o.kin_file, {}, true);
    }
    const RecordGlsSolution gls = model.gls ? model.gls() : solve_record_gls(record_kernels, fit.sigma, r.X, r.y);
    log << "   ✓ Fixed effects computed\n";
    const MultiComponentResult effects = model.effects(kinship, gls);
    RepeatabilityReliabilityStats reliability;
    if (o.reliability) reliability = reliability_step(kinship, model, log);

    OutputSet files;
    // The writer gets a null pointer when the statistics are not ok. Its message is held back
    // until commit has returned, so the log does not announce files from a set that failed.
    const std::string saved = model.write_ebv(effects, kinship.second, reliability.ok ? &reliability : nullptr, files);
    // The residual variance is the last entry of sigma: index 2 when there are three, after the
    // genetic and grouping variances.
    printFixedEffectsAndANOVA(log, fixed_effect_result(gls, fit.sigma[fit.sigma.size() - 1]), r.x_labels, r.X, r.y,
                              o.out, files);
    files.commit();
    log << saved;
}

// Replaces a bare allocation failure with a message the user can act on; exceptions of other types
// pass through unchanged.
int run_with_record_model_memory_message(const std::function<int()>& run, const std::string& model) {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Not enough memory for the dense " + model +
                                 " model: it holds several n x n matrices over the records (8 bytes per entry "
                                 "each); reduce the records or use --MME.");
    }
}

}  // namespace quennix
