#include "app/dense_single_trait_mode.h"

#include "app/dense_prediction.h"
#include "app/kernel_checks.h"

#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/number_text.h"
#include "genotype/kinship_multi.h"
#include "genotype/kinship_read.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/fit_records.h"
#include "report/boundary.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/multi_component_report.h"
#include "reml_single/dense_methods.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/single_trait_summary.h"

namespace quennix {

namespace {

const std::string RULE(80, '=');

// The records of the run and the relationship matrix in their order.
struct DenseSingleTraitData {
    Eigen::VectorXd y;
    Eigen::MatrixXd X;  // full-rank fixed-effect design
    std::vector<std::string> x_labels;
    std::vector<std::string> record_ids;
};

std::string summary_path(const RunOptions& o) { return o.out + ".variance_components.txt"; }

// Everything this build cannot do for the requested run is refused before any
// input is read, so no one waits for a REML whose follow-up step cannot run.
void refuse_what_this_build_lacks(const RunOptions& o) {
    if (!o.he && !dense_reml_method_available(o.var_method))
        throw_mode_not_available("The dense single-trait REML method " + var_method_label(o) + " (--var-method " +
                                 std::to_string(dense_reml_method_number(o.var_method)) + ")");
    std::vector<std::string> outputs = {summary_path(o)};
    // The HE report removes an older iteration trace under the prefix.
    if (o.he) outputs.push_back(multi_reml_iteration_trace_path(o.out));
    if (o.predict_single) {
        const std::vector<std::string> predicted = prediction_outputs_after_reml(o);
        outputs.insert(outputs.end(), predicted.begin(), predicted.end());
    }
    refuse_overwriting_inputs(o, outputs);
}

// The float path keeps the relationship matrix in single precision.
bool float_path(const RunOptions& o) { return o.precision == PRECISION_FLOAT32 && !o.he; }

DenseSingleTraitData load_records(const RunOptions& o, Logger& log) {
    log << "👉 Loading kinship file: " << o.kin_file << "\n";
    // Both paths read the ID list alone: the records pick their rows afterwards.
    const std::vector<std::string> kinship_ids = read_kinship_ids_auto(log.console.err, o.kin_file);
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());
    log << "\t" << std::to_string(kinship_ids.size()) << " individuals were detected in the kinship file.\n";

    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    auto phenotype = readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, false, log.console);
    DenseSingleTraitData data;
    data.y = std::get<0>(phenotype).col(0);
    data.X = std::move(std::get<2>(phenotype));
    data.record_ids = std::move(std::get<3>(phenotype));
    data.x_labels = std::move(std::get<5>(phenotype));
    log << "\t" << std::to_string(data.y.size()) << " effective records...\n";
    return data;
}

// The relationship matrix of the records, in record order; it must hold every record.
template <typename KMatrix>
void check_matrix_matches_records(const std::pair<KMatrix, std::vector<std::string>>& kinship,
                                  const DenseSingleTraitData& data, const std::string& path) {
    if (kinship.second != data.record_ids)
        throw std::runtime_error("The kinship matrix " + path + " gave " + std::to_string(kinship.second.size()) +
                                 " rows for the " + std::to_string(data.record_ids.size()) +
                                 " records matched to its IDs; the file is inconsistent");
}

template <typename KMatrix>
void log_matrix_size(Logger& log, const KMatrix& K, const DenseSingleTraitData& data, bool single_precision) {
    log << "\t" << std::to_string(data.y.size())
        << " effective records without missing covariate and kinship and will be used for analysis.\n";
    log << "👉 kinship matrix size: " << std::to_string(K.rows()) << " x " << std::to_string(K.cols())
        << " used for analysis" << (single_precision ? " [float32]" : "") << ".\n";
}

void announce_method(const RunOptions& o, Logger& log) {
    switch (o.var_method) {
        case DenseRemlMethod::Direct: log << "ℹ️  Using Direct inversion method (may be slow for n > 2000)\n"; break;
        case DenseRemlMethod::Cholesky: log << "ℹ️  Using Cholesky decomposition for moderate-scale analysis\n"; break;
        case DenseRemlMethod::Eigen: log << "ℹ️  Using Eigen-decomposition for moderate analysis\n"; break;
        case DenseRemlMethod::LowRank:
            log << "ℹ️  Using Low-rank approximation for large-scale analysis\n";
            log << "   Target variance explained: " << detail::fixed_text(100.0 * o.lowrank_ratio, 2) << "%\n";
            log << "   Maximum rank allowed:      " << std::to_string(o.lowrank_maxrank) << "\n";
            break;
        case DenseRemlMethod::PcgSlq: log << "ℹ️  Using PCG + SLQ for large-scale analysis\n"; break;
    }
    log << "\n";
}


// The REML branch: the method, the outcome block and the result file; returns
// the fit's record.
template <typename KMatrix>
DenseSingleVarianceRecord run_reml(const RunOptions& o, Logger& log, const KMatrix& K,
                                   const DenseSingleTraitData& data) {
    log << "\n🏃 Start REML analysis!\n" << std::endl;
    log << RULE << "\n\n";
    announce_method(o, log);
    const DenseRemlSettings settings = dense_reml_settings(o);
    const Eigen::VectorXd y = data.y;
    const DenseSingleVarianceRecord fit =
        run_dense_reml_method(o.var_method, DenseRemlCall<KMatrix>{log, K, data.X, y, settings});
    const double h2 = fit.h2;
    // Variance components that are not positive finite numbers (a fit that ran
    // away) are no result: nothing is written and nothing is predicted from them.
    if (!fit.valid)
        throw NumericalFailure("REML ended without usable variance components (sigma_a2 = " +
                               detail::scientific_text(fit.sigma_a2, 3) + ", sigma_e2 = " +
                               detail::scientific_text(fit.sigma_e2, 3) + "); no result was written.");
    const bool converged = fit.converged;

    log << "\n" << RULE << "\n";
    log << (converged ? "✅ REML Analysis Completed\n" : "⚠️  REML Analysis Stopped Before Convergence\n");
    log << RULE << "\n";
    const auto [engine, step] = denseSingleMethodBreakdown(o.var_method, o.step_method);
    log << "   REML engine:  " << engine << "\n";
    if (!step.empty()) log << "   Step method:  " << step << "\n";
    log << "   Heritability: h² = " << detail::fixed_text(h2, 4) << "\n";
    const BoundaryDiagnostic boundary = diagnoseHeritabilityBoundary(h2);
    if (boundary.flagged) writeBoundaryDiagnostic(log, boundary);
    log << RULE << "\n\n";

    const std::vector<std::pair<std::string, std::string>> input_summary = {
        {"Analysis", "Dense single-trait REML"},
        {"Phenotype file", o.phefile},
        {"Kinship file", o.kin_file},
        {"Phenotype position", std::to_string(o.phe_pos + 1)},
        {"Effective records", std::to_string(data.y.size())},
        {"Fixed effects", std::to_string(data.X.cols())},
        {"Output prefix", o.out},
    };
    writeSingleTraitSummaryResult(o.out, engine, step, fit, boundary, input_summary);
    return fit;
}

// The HE branch: the one-kernel HE regression and its report; returns its
// record, whose h2 is the total heritability.
DenseSingleVarianceRecord run_he(const RunOptions& o, Logger& log, Eigen::MatrixXd&& K,
                                 const DenseSingleTraitData& data) {
    log << "\n🏃 Start HE regression variance component analysis!\n" << std::endl;
    log << "   REML iterations will be skipped because --he/--he-regression was specified.\n"
        << "   HE max pairs: " << std::to_string(o.he_max_pairs) << "\n"
        << RULE << "\n\n";
    std::vector<Eigen::MatrixXd> kernels;
    kernels.push_back(std::move(K));
    const std::vector<std::string> names = {default_component_name_from_kinship_path(o.kin_file)};
    const MultiComponentREMLResult result = estimateVarianceByHE(kernels, data.y, names, log, o.he_max_pairs, &data.X);
    writeMultiComponentResults(result, o.out, log);
    DenseSingleVarianceRecord fit = DENSE_SINGLE_NO_FIT;
    if (result.sigma.size() >= 2) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        fit = make_dense_single_variance_record(true, result.sigma[0], result.sigma[result.sigma.size() - 1], nan,
                                                nan, nan, 0);
    }
    // The prediction runs at the reported (bounded) total heritability.
    fit.h2 = result.total_h2;
    log << "\n" << RULE << "\n✅ HE Regression Analysis Completed\n" << RULE << "\n"
        << "   Method:       HE regression\n"
        << "   Heritability: h² = " << detail::fixed_text(result.total_h2, 4) << "\n"
        << RULE << "\n\n";
    return fit;
}

// Reads the records' relationship matrix in the path's precision and runs HE
// or REML on it; returns the fit's record. The matrix is released before any
// prediction reads the whole one.
template <typename KMatrix, typename Reader>
DenseSingleVarianceRecord read_matrix_and_run(const RunOptions& o, Logger& log, const DenseSingleTraitData& data,
                                              Reader read, bool single_precision) {
    std::pair<KMatrix, std::vector<std::string>> kinship = read(o.kin_file, data.record_ids);
    check_matrix_matches_records(kinship, data, o.kin_file);
    check_single_relationship_kernel(o, log, kinship.first, o.kin_file, kinship.second);
    log_matrix_size(log, kinship.first, data, single_precision);
    log << "\n" << RULE << "\n";
    if constexpr (std::is_same_v<KMatrix, Eigen::MatrixXd>) {
        if (o.he) return run_he(o, log, std::move(kinship.first), data);
    }
    return run_reml(o, log, kinship.first, data);
}

}  // namespace

DenseRemlSettings dense_reml_settings(const RunOptions& o) {
    DenseRemlSettings s;
    s.max_iter = o.max_iter;
    s.step_method = o.step_method;
    s.lowrank_ratio = o.lowrank_ratio;
    s.lowrank_maxrank = o.lowrank_maxrank;
    s.precision = o.precision;
    // The methods that draw probes keep their own default count unless one is given.
    s.probes = o.hutch_score_given ? o.hutch_score : 0;
    return s;
}

int run_dense_single_trait_mode(const RunOptions& o, Logger& log) {
    refuse_what_this_build_lacks(o);
    const DenseSingleTraitData data = load_records(o, log);
    // Refused here, before the matrix is read or anything is written.
    check_records_before_fit(data.y, data.X, data.x_labels);

    DenseSingleVarianceRecord fit = DENSE_SINGLE_NO_FIT;
    if (float_path(o)) {
        fit = read_matrix_and_run<Eigen::MatrixXf>(
            o, log, data, [&log](const std::string& path, const std::vector<std::string>& ids) {
                return read_kinship_auto_float(log.console.err, path, ids);
            },
            true);
    } else {
        fit = read_matrix_and_run<Eigen::MatrixXd>(
            o, log, data, [&log](const std::string& path, const std::vector<std::string>& ids) {
                return read_kinship_auto(log.console.err, path, ids, true);
            },
            false);
    }

    if (o.predict_single)
        run_dense_prediction_after_reml(o, log, {data.y, data.X, data.x_labels, data.record_ids}, fit);
    log << "\n😊 All finished!\n" << std::endl;
    return EXIT_STATUS_OK;
}

}  // namespace quennix
