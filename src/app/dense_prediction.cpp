/*
 * Solves for breeding values with a dense relationship matrix, either at the h2 of a finished fit
 * or at the h2 given on the command line. Both routes read the whole matrix, turn record IDs into
 * matrix rows, run the blocked PCG solver and, on request, a reliability step whose failures
 * inside its calculation cost just the extra columns. The output files are gathered in one
 * OutputSet and committed after the last writer has returned. The run's precision is tested in the
 * two public entry points; below them the templates carry the matrix type, so the steps are
 * written once for float and double.
 */
#include "app/dense_prediction.h"

#include <iostream>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/kernel_checks.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/output_file.h"
#include "genotype/kinship_read.h"
#include "phenotype/dense_phenotype.h"
#include "phenotype/fit_records.h"
#include "report/ebv_file.h"
#include "report/fixed_effects.h"
#include "reml_single/dense_ebv.h"
#include "reml_single/dense_reliability.h"

namespace quennix {

namespace {

// The breeding-value solver announces itself on standard error, not in the log.
// The fixed effects' standard errors are taken at the fit's residual variance;
// without a fit the solver estimates it at the given h2.
DenseEbvSettings dense_ebv_settings(const DenseSingleVarianceRecord& fit) {
    DenseEbvSettings settings;
    settings.banner = &std::cerr;
    if (fit.valid) settings.sigma_e2 = fit.sigma_e2;
    return settings;
}

const std::string PREDICTION_RULE(80, '=');

// What one solve hands to the writers. Without --reliability the second member keeps its
// default-constructed value, and valid_or_null decides from its valid flag whether the EBV writer
// sees it.
struct Prediction {
    Result result;
    ReliabilityStats reliability;
};

// The optional reliability step: it can refuse, fail or run out of memory, and
// in every case the breeding values are still written, without its columns.
template <typename KMatrix>
ReliabilityStats reliability_step(const RunOptions& o, Logger& log, const KMatrix& K, const std::vector<int>& idx,
                                  const Eigen::MatrixXd& X, double h2, const DenseSingleVarianceRecord& fit,
                                  const Result& result) {
    // The scale of the PEVs is settled from two sources, the fit's record and the residual
    // variance the solver returned, so this step has to follow the solve.
    const double sigma_e2 = dense_single_reliability_sigma2_e(fit, result.sigma_e2, log);
    log << "   Dense reliability method: " << dense_reliability_method_name(o.dense_reliability_method) << "\n";
    ReliabilityStats stats;
    try {
        stats = computeDenseSingleReliabilitySelected(K, idx, X, h2, sigma_e2, o.dense_reliability_method,
                                                      o.reliability_block_size, log);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so its handler has to stand first; after the
        // general one it would never be reached and the log would not name memory as the cause.
        log << "⚠️  Reliability skipped: not enough memory for the reliability matrices.\n";
        stats = ReliabilityStats{};
    } catch (const std::exception& e) {
        log << "⚠️  Reliability skipped: " << e.what() << "\n";
        stats = ReliabilityStats{};
    }
    // Reached after a caught failure too, so such a run logs two lines: the reason, then what the
    // EBV file will lack. A calculation that returns an invalid result without throwing logs this
    // line alone.
    if (!stats.valid)
        log << "⚠️  Reliability requested but could not be calculated; EBV file will omit PEV/Reliability.\n";
    return stats;
}

// Uses fit.h2 without asking for fit.valid: the HE route can hand over a record that started as
// DENSE_SINGLE_NO_FIT and had its h2 filled in afterwards. The valid flag governs the variance
// passed to the solver, not the heritability.
template <typename KMatrix>
Prediction predict(const RunOptions& o, Logger& log, const KMatrix& K, const std::vector<int>& idx,
                   const PredictionRecords& records, const DenseSingleVarianceRecord& fit) {
    Prediction p;
    p.result = getEBV_blocked_PCG_denseKin(K, idx, records.X, records.y, fit.h2, log, dense_ebv_settings(fit));
    if (o.reliability) p.reliability = reliability_step(o, log, K, idx, records.X, fit.h2, fit, p.result);
    return p;
}

// The pointer refers to the caller's object, so that object must outlive the writer call that
// receives it. Null stands for a file without the reliability columns.
const ReliabilityStats* valid_or_null(const ReliabilityStats& stats) { return stats.valid ? &stats : nullptr; }

// After REML: steps 2 to 10 of the prediction block, in the matrix's precision.
template <typename KMatrix>
void predict_after_reml(const RunOptions& o, Logger& log, const std::pair<KMatrix, std::vector<std::string>>& kinship,
                        const PredictionRecords& records, const DenseSingleVarianceRecord& fit) {
    const KMatrix& K = kinship.first;
    const std::vector<std::string>& ids = kinship.second;
    log << "👉 Total individuals in kinship: " << std::to_string(ids.size()) << "\n";
    log << "👉 Phenotyped individuals: " << std::to_string(records.y.size()) << "\n";
    // Entry i is the matrix row of record i, in the order of records.y and records.X; the solver
    // needs the three to stay aligned.
    const std::vector<int> idx = kinship_positions(ids, records.record_ids, "Phenotype ID not in kinship: ");

    log << "🔮 Predicting EBV using blocked PCG solver...\n";
    const Prediction p = predict(o, log, K, idx, records, fit);

    OutputSet files;
    const std::string ebv_path = o.out + ".ebv";
    writeRanEffToFile(p.result.random_effects, ids, ebv_path, valid_or_null(p.reliability), files);
    log << "✅ EBV prediction completed\n";
    log << "   Output file: " << ebv_path << "\n";
    log << "   Number of individuals: " << std::to_string(ids.size()) << "\n";
    printFixedEffectsAndANOVA(log, p.result, records.x_labels, records.X, records.y, o.out, files);
    // An exception from either writer leaves this call unreached, so the files are committed
    // together or not at all.
    files.commit();
    log << PREDICTION_RULE << "\n\n";
}

}  // namespace

// Builds a hash map from ID to row once and then looks up each record, so the cost grows with the
// sum of both lists, not their product. With kinship IDs A, B, C and records C, A the result is 2,
// 0. A record may occur more than once and then repeats its row.
std::vector<int> kinship_positions(const std::vector<std::string>& kinship_ids,
                                   const std::vector<std::string>& record_ids, const std::string& missing_prefix) {
    std::unordered_map<std::string, int> position;
    position.reserve(kinship_ids.size());
    // Assignment through operator[] overwrites, which is what makes a repeated ID take its later
    // row: for A, B, A the map ends with A at 2 and B at 1. An emplace would keep row 0 instead.
    for (std::size_t k = 0; k < kinship_ids.size(); ++k) position[kinship_ids[k]] = static_cast<int>(k);
    std::vector<int> idx;
    idx.reserve(record_ids.size());
    for (const std::string& id : record_ids) {
        const auto found = position.find(id);
        if (found == position.end()) throw std::runtime_error(missing_prefix + id);
        idx.push_back(found->second);
    }
    return idx;
}

// These names must stay in step with what predict_after_reml writes, because the single-trait
// route checks them against the inputs before its REML starts. With the prefix run1 they are
// run1.ebv, run1.beta and run1.anova.
std::vector<std::string> prediction_outputs_after_reml(const RunOptions& o) {
    return {o.out + ".ebv", o.out + ".beta", o.out + ".anova"};
}

// The EBV file ends in .ebv.txt here, not .ebv; the name has to match ebv_path in
// predict_without_reml, or the check would cover the wrong file.
std::vector<std::string> prediction_outputs_without_reml(const RunOptions& o) {
    return {o.out + ".beta", o.out + ".anova", o.out + ".ebv.txt"};
}

void run_dense_prediction_after_reml(const RunOptions& o, Logger& log, const PredictionRecords& records,
                                     const DenseSingleVarianceRecord& fit) {
    log << "\n" << PREDICTION_RULE << "\n🔮 Starting EBV Prediction\n" << PREDICTION_RULE << "\n\n";
    // The matrix is read inside the callback, so a reading error carries the prediction prefix as
    // well.
    run_with_error_prefix("❎ Error during EBV prediction: ", [&]() {
        if (o.precision == PRECISION_FLOAT32) {
            predict_after_reml(o, log, read_kinship_auto_float(log.console.err, o.kin_file), records, fit);
        } else {
            // The empty ID list asks for the whole matrix, unlike the REML step, which passes the
            // record IDs. Individuals without a phenotype need their rows here to get a breeding
            // value. The returned pair is a temporary that lives until predict_after_reml has
            // finished.
            predict_after_reml(o, log, read_kinship_auto(log.console.err, o.kin_file, {}, true), records, fit);
        }
        return 0;
    });
}

namespace {

// Without REML: steps 2 to 19, in the matrix's precision.
template <typename KMatrix>
int predict_without_reml(const RunOptions& o, Logger& log, const std::pair<KMatrix, std::vector<std::string>>& kinship) {
    const KMatrix& K = kinship.first;
    const std::vector<std::string>& ids = kinship.second;
    // Tells the phenotype reader which IDs have a row. Repeated IDs collapse in the set, while the
    // count logged next comes from the list and includes them.
    const std::unordered_set<std::string> id_set(ids.begin(), ids.end());
    log << "\t" << std::to_string(ids.size()) << " individuals were detected in the kinship file.\n";

    log << "👉 Loading phenotype file: " << o.phefile << "\n";
    auto phenotype = readPhenotype(o.phefile, o.phe_pos, o.covar_work, o.qcovar_work, id_set, false, log.console);
    const Eigen::VectorXd y = std::get<0>(phenotype).col(0);
    const Eigen::MatrixXd X = std::move(std::get<2>(phenotype));
    const std::vector<std::string> record_ids = std::move(std::get<3>(phenotype));
    const std::vector<std::string> x_labels = std::move(std::get<5>(phenotype));
    log << "\t" << std::to_string(y.size())
        << " effective records without missing covariate and kinship and will be used for REML analysis.\n";
    // Refused before any prediction, as the REML routes refuse them.
    check_records_before_fit(y, X, x_labels);
    // Skipped when IDs and rows differ in number; that case gets its own message and exit status
    // further down.
    if (ids.size() == static_cast<std::size_t>(K.rows())) check_single_relationship_kernel(o, log, K, o.kin_file, ids);

    log << "\n✅ Using input heritability: h² = " << detail::general_text(o.h2, 6) << "\n" << std::endl;
    log << "⏩ Skipping REML estimation...\n" << std::endl;
    log << "\n🏃 Start predict breeding values!\n" << std::endl;
    log << "   - X1 matrix: " << std::to_string(X.rows()) << " x " << std::to_string(X.cols()) << "\n";
    // Must come before the rows are looked up: with 1000 IDs and 999 rows, the last ID would map
    // to row 999, past the last valid row 998. The mismatch is returned as a status, not thrown,
    // so the driver adds no message of its own.
    if (ids.size() != static_cast<std::size_t>(K.rows())) {
        log << "\n❌ ERROR: Dimension mismatch detected!\n";
        log << "   Z matrix columns (" << std::to_string(ids.size()) << ") != all_kinship rows ("
            << std::to_string(K.rows()) << ")\n";
        log << "   This indicates inconsistent kinship file reading.\n";
        log << "   Check if kinship file has header line issues.\n";
        return EXIT_STATUS_INPUT;
    }
    log << "👉 Breeding values of " << std::to_string(ids.size()) << " individuals will be predicted\n" << std::endl;
    const std::vector<int> idx = kinship_positions(ids, record_ids, "Phenotype ID not in ALL kinship: ");

    log << "🔮 Predicting EBV using blocked PCG solver (dense Kin)...\n";
    Prediction p;
    // The empty fit record leaves the residual variance in the settings unset, and the
    // heritability comes straight from the option.
    p.result = getEBV_blocked_PCG_denseKin(K, idx, X, y, o.h2, log, dense_ebv_settings(DENSE_SINGLE_NO_FIT));
    log << "\n🏃 Estimate fixed effects and random effects ...\n" << std::endl;
    // No REML ran: the PEVs take the REML residual variance at the given h2 as their scale.
    if (o.reliability) p.reliability = reliability_step(o, log, K, idx, X, o.h2, DENSE_SINGLE_NO_FIT, p.result);

    OutputSet files;
    printFixedEffectsAndANOVA(log, p.result, x_labels, X, y, o.out, files);
    const std::string ebv_path = o.out + ".ebv.txt";
    writeRanEffToFile(p.result.random_effects, ids, ebv_path, valid_or_null(p.reliability), files);
    files.commit();
    // Printed after the commit, so it does not announce a file that failed to be written.
    std::cerr << "\n👏 Predicted breeding values were saved in " << ebv_path << std::endl;
    log << "\n😊 All finished!\n" << std::endl;
    return EXIT_STATUS_OK;
}

}  // namespace

// The output names are checked before the matrix is loaded, so a clash is refused before the long
// read. Exceptions leave without the prefix of the REML route and are reported by the driver.
int run_predict_without_reml_mode(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, prediction_outputs_without_reml(o));
    log << "👉 Loading kinship file: " << o.kin_file << "\n";
    if (o.precision == PRECISION_FLOAT32)
        return predict_without_reml(o, log, read_kinship_auto_float(log.console.err, o.kin_file));
    return predict_without_reml(o, log, read_kinship_auto(log.console.err, o.kin_file, {}, true));
}

}  // namespace quennix
