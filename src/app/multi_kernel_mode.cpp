/*
 * Estimates variance components for several relationship kernels by HE regression or one of three
 * REML engines. The first kernel's IDs go to the phenotype reader, the resulting record IDs
 * determine how every kernel is read, and the fit then gets kernels, y and X in one common order.
 * The record reader and the fit dispatcher are separate from the variance mode so that prediction
 * can call them too. One precision test steers both the reading and the choice of overload.
 */
#include "app/multi_kernel_mode.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/kernel_checks.h"
#include "genotype/kinship_multi.h"
#include "genotype/kinship_read.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/fit_records.h"
#include "reml_multi/exact_reml.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/lowrank_reml.h"
#include "reml_multi/multi_component_report.h"
#include "reml_multi/pcg_slq_evaluation.h"
#include "reml_multi/pcg_slq_reml.h"

namespace quennix {

// All three conditions are needed: the single-precision overload knows only the PCG-SLQ engine,
// and HE regression takes double-precision kernels, so --he rules this path out whatever method is
// set.
bool multi_kernel_float_path(const RunOptions& o) {
    return o.precision == PRECISION_FLOAT32 && o.multi_var_method == MultiVarMethod::PcgSlq && !o.he;
}

// Row i of y, row i of X and record_ids[i] describe the same record; the kernels are later read in
// the order of record_ids, so none of the three may be reordered alone.
MultiKernelRecords read_multi_kernel_records(const RunOptions& o, Logger& log, bool log_counts) {
    const std::string& first = o.multi_kins.front();
    // The single-precision path reads just the IDs; the other reads the whole first kernel and
    // keeps only its IDs, and the kernel is read again once the records are known.
    std::vector<std::string> kinship_ids =
        multi_kernel_float_path(o) ? read_kinship_ids_auto(log.console.err, first)
                                    : read_kinship_auto(log.console.err, first, {}, true).second;
    if (log_counts) log << "\t" << kinship_ids.size() << " individuals were detected in the kinship file.\n";
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());

    auto phenotype = readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, false, log.console);
    MultiKernelRecords records;
    // Only the first phenotype column is used, since the model has one trait.
    records.y = std::get<0>(phenotype).col(0);
    records.X = std::move(std::get<2>(phenotype));
    records.record_ids = std::move(std::get<3>(phenotype));
    if (log_counts) log << records.y.size() << " samples loaded\n";
    // Refused here, where the column labels are known, before any kernel is read.
    check_records_before_fit(records.y, records.X, std::get<5>(phenotype));
    return records;
}

namespace {

template <typename KernelMatrix>
void require_relationship_kernels(const RunOptions& o, const std::vector<KernelMatrix>& kernels,
                                  const MultiKernelRecords& records) {
    // Kernel k is checked under path k, so both lists must be in the same order; the double bound
    // keeps the index inside the shorter one.
    for (std::size_t k = 0; k < kernels.size() && k < o.multi_kins.size(); ++k)
        require_relationship_kernel(o, kernels[k], o.multi_kins[k], records.record_ids);
}

template <typename KernelMatrix>
MultiComponentREMLResult fit_pcg_slq(const std::vector<KernelMatrix>& kernels, const RunOptions& o,
                                     const Eigen::MatrixXd& X, const Eigen::VectorXd& y, Logger& log) {
    // At least 5 probes are used: a score of 3 is raised to 5, a score of 50 stays.
    return estimateVarianceByREML_PCG_SLQ(kernels, X, y, o.component_names, log, o.max_iter,
                                          std::max(5, o.hutch_score), MULTI_PCG_SLQ_LANCZOS_STEPS,
                                          MULTI_PCG_SLQ_MAXIT, MULTI_PCG_SLQ_TOL, o.probe_dist, o.probe_seed,
                                          o.step_method, o.precision);
}

// The kernels aligned to the records, in single precision on the float path,
// and the fit by the run's REML engine.
MultiComponentREMLResult fit_variance_components(const RunOptions& o, const MultiKernelRecords& records,
                                                 Logger& log) {
    // The kernels are temporaries that live only until the fit returns, so they do not occupy
    // memory while the results are written.
    if (multi_kernel_float_path(o))
        return fit_multi_kernel_model(o, readMultipleKinshipsFloat(o.multi_kins, records.record_ids, log), records,
                                      log);
    return fit_multi_kernel_model(o, readMultipleKinships(o.multi_kins, records.record_ids, log), records, log);
}

}  // namespace

// Checks every kernel before any engine starts. HE is tested ahead of the switch and therefore
// overrides the REML method in the options.
MultiComponentREMLResult fit_multi_kernel_model(const RunOptions& o, const std::vector<Eigen::MatrixXd>& kernels,
                                                const MultiKernelRecords& records, Logger& log) {
    require_relationship_kernels(o, kernels, records);
    if (o.he) return estimateVarianceByHE(kernels, records.y, o.component_names, log, o.he_max_pairs, &records.X);
    switch (o.multi_var_method) {
        case MultiVarMethod::PcgSlq: return fit_pcg_slq(kernels, o, records.X, records.y, log);
        case MultiVarMethod::LowRank:
            return estimateVarianceByREML_LowRank(kernels, records.X, records.y, o.component_names, log, o.max_iter,
                                                  o.lowrank_ratio, o.lowrank_maxrank, o.step_method);
        // Leaves the switch for the exact engine below, which also ensures that every path returns
        // a result.
        case MultiVarMethod::ExactAi: break;
    }
    return estimateVarianceByREML_Fast(kernels, records.X, records.y, o.component_names, log, o.max_iter,
                                       o.step_method);
}

// Single-precision kernels are read only for the PCG-SLQ engine (multi_kernel_float_path).
MultiComponentREMLResult fit_multi_kernel_model(const RunOptions& o, const std::vector<Eigen::MatrixXf>& kernels,
                                                const MultiKernelRecords& records, Logger& log) {
    // Repeats the kernel check of the double-precision overload, as neither overload calls the
    // other.
    require_relationship_kernels(o, kernels, records);
    return fit_pcg_slq(kernels, o, records.X, records.y, log);
}

int run_multi_kernel_variance_mode(const RunOptions& o, Logger& log) {
    const int K = static_cast<int>(o.multi_kins.size());
    // Done first, so that a clash between an output and an input stops the run before the kernels
    // and phenotypes are read.
    refuse_overwriting_inputs(o, {multi_component_result_path(o.out, K), multi_reml_iteration_trace_path(o.out)});

    log << (o.he ? "=== Multi-Component HE Regression Analysis ===\n" : "=== Multi-Component REML Analysis ===\n");
    const MultiKernelRecords records = read_multi_kernel_records(o, log, true);

    MultiComponentREMLResult result;
    // HE always reads double-precision kernels, and does so before its banner; the REML branch
    // prints its banner first and leaves precision to the helper.
    if (o.he) {
        const std::vector<Eigen::MatrixXd> kernels = readMultipleKinships(o.multi_kins, records.record_ids, log);
        log << "\n🧮 Using HE (Haseman-Elston) regression...\n   Fast and robust variance component estimation\n\n"
            << "   REML iterations will be skipped because --he/--he-regression was specified.\n"
            << "   HE max pairs: " << o.he_max_pairs << "\n\n";
        result = fit_multi_kernel_model(o, kernels, records, log);
    } else {
        log << "\n🧮 Using multi-component " << multi_var_method_name(o.multi_var_method) << " REML algorithm...\n"
            << "   Maximum likelihood estimation\n\n";
        result = fit_variance_components(o, records, log);
    }
    // Both branches meet here, so HE and REML results go through the same writer.
    writeMultiComponentResults(result, o.out, log);
    return 0;
}

}  // namespace quennix
