/*
 * Turns a finished dense random-regression fit into its prediction files.
 * run_test_day_rr_prediction predicts the coefficients from the kinship matrix and the fit's final
 * evaluation, adds reliabilities when they are asked for and fit in memory, and passes both to the
 * writers. The fixed-effect step rests on the fit alone, so it also runs when the prediction
 * fails. The writers add their files to one OutputSet, committed at the end.
 */
#include "app/test_day_rr_prediction.h"

#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/output_file.h"
#include "core/run_log.h"
#include "report/fixed_effects.h"
#include "testday/rr_prediction.h"
#include "testday/rr_prediction_files.h"
#include "testday/rr_reliability.h"

namespace quennix {

namespace {

TestDayRRReliabilityStats reliability_step(const Eigen::MatrixXd& K, const DenseTestDayRRData& data,
                                           const TestDayRRDenseFit& fit, Logger& log) {
    try {
        // Only a failed allocation is caught here; another exception passes through and ends the
        // whole prediction branch.
        return computeDenseTestDayRRReliabilityExactP(K, data, fit.eval, log.stream);
    } catch (const std::bad_alloc&) {
        log << "   ⚠️  RR reliability skipped: not enough memory for the solve blocks.\n";
        return TestDayRRReliabilityStats();
    }
}

// The GLS estimates from the final evaluation's factor of V (in the data's
// units, so their SEs need no further scale); the mean class residual
// variance is the ANOVA's error mean square. Empty after a failure, which
// is logged.
std::optional<Result> test_day_rr_fixed_effects(const DenseTestDayRRData& data, const TestDayRRDenseFit& fit,
                                                Logger& log) {
    try {
        Result result = fit_dense_gls_fixed_effects(fit.eval.cholV, data.X, data.y, fit.eval.mean_resid_var);
        // Throwing into the handler below sends non-finite estimates down the same path as a
        // failed computation: one warning and no table.
        if (!result.beta.allFinite() || !std::isfinite(result.sigma_e2))
            throw std::runtime_error("the fixed-effect estimates are not finite");
        return result;
    } catch (const std::exception& e) {
        log << "⚠️  Failed to write random-regression fixed-effect/ANOVA output: " << e.what() << "\n";
        return std::nullopt;
    }
}

}  // namespace

std::vector<std::string> test_day_rr_prediction_paths(const std::string& prefix) {
    return {prefix + ".rrcoef", prefix + ".rrcurve", prefix + ".rr305", prefix + ".beta", prefix + ".anova"};
}

void run_test_day_rr_prediction(const RunOptions& o, const Eigen::MatrixXd& K, const std::vector<std::string>& ids,
                                const DenseTestDayRRData& data, const TestDayRRDenseFit& fit, Logger& log) {
    log << "\n🏃 Predicting random-regression genetic and permanent-environment coefficients...\n";
    const TestDayRRPrediction pred = predict_test_day_rr_dense(K, data, fit.eval);
    OutputSet files;
    std::string saved;
    if (pred.ok) {
        TestDayRRReliabilityStats stats;
        if (o.reliability) stats = reliability_step(K, data, fit, log);
        // The three writers get the statistics only when ok is set, and a null pointer otherwise.
        const TestDayRRReliabilityStats* usable = stats.ok ? &stats : nullptr;
        const TestDayRRDenseEval& e = fit.eval;
        saved += write_test_day_rr_coefficients(pred, ids, o.out, log.stream, usable, files);
        saved += write_test_day_rr_curves(pred, data, e.Ka, e.Kpe, e.resid_var, ids, o.out, log.stream, usable, files);
        saved += write_test_day_rr_305(pred, data, e.Ka, e.Kpe, e.resid_var, ids, o.out, log.stream, usable, files);
    } else {
        log << "⚠️  Random-regression coefficient prediction failed; coefficient and curve outputs were skipped.\n";
    }
    if (const std::optional<Result> fixed = test_day_rr_fixed_effects(data, fit, log))
        printFixedEffectsAndANOVA(log, *fixed, data.fixed_names, data.X, data.y, o.out, files);
    // The saved messages wait for the commit, so a commit that throws leaves no log line claiming
    // the files were written.
    files.commit();
    log << saved;
}

}  // namespace quennix
