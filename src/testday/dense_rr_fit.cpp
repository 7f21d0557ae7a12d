/*
 * Fits the random-regression test-day model by REML on a standardised copy of the trait and
 * reports the result in the trait's own units. Each entry point builds the standardised data,
 * brings its starting theta to that scale and hands the loop two callbacks, one for score and AI
 * at an iterate and one for a trial's log-likelihood. The loop's theta is then scaled back and
 * evaluated once more on the original data, so the reported log-likelihood, effects and variances
 * come from that last evaluation and not from the loop.
 */
#include "testday/dense_rr_fit.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "numerics/trait_scale.h"
#include "report/result_header.h"
#include "testday/dense_rr_score.h"
#include "testday/residual_classes.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace {

// min eigenvalue / max(max eigenvalue, 1e-12) below 1e-5; false when the
// eigen-solver fails.
bool near_singular(const Eigen::MatrixXd& K) {
    // An empty matrix has no smallest or largest eigenvalue to take, so it counts as not singular.
    if (K.size() == 0) return false;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(K, Eigen::EigenvaluesOnly);
    if (es.info() != Eigen::Success) return false;
    const Eigen::VectorXd& ev = es.eigenvalues();
    // Eigenvalues 2 and 1e-5 give 5e-6 and are flagged. The floor on the divisor keeps an all-zero
    // K from giving 0/0: its ratio is 0, which is flagged too.
    return ev.minCoeff() / std::max(ev.maxCoeff(), 1e-12) < 1e-5;
}

// Both callbacks hold references to data and Kr, so these must outlive the returned model.
RRLoopModel dense_model(const DenseTestDayRRData& data, const RRRecordKinship& Kr) {
    RRLoopModel m;
    // The evaluation at the iterate lives only until its score and AI are
    // formed, and a trial's only until its logL is read: an iteration holds one
    // n x n evaluation besides Kr.
    m.at_iterate = [&data, &Kr](const Eigen::VectorXd& theta, double& logL, Eigen::VectorXd& score,
                                Eigen::MatrixXd& AI) {
        const TestDayRRDenseEval e = eval_test_day_rr_dense(data, Kr, theta);
        // Leaves before any output is written; logL, score and AI keep the values they had.
        if (!e.ok) return false;
        logL = e.logL;
        return compute_score_ai_test_day_rr_dense(data, Kr, theta, e, score, AI);
    };
    m.trial = [&data, &Kr](const Eigen::VectorXd& theta, double& logL) {
        const TestDayRRDenseEval e = eval_test_day_rr_dense(data, Kr, theta);
        logL = e.logL;
        return e.ok;
    };
    return m;
}

// The data set with the trait standardised: REML on it is the same model in
// units where the variances are near 1, so the loop's absolute thresholds
// (the score norm, by factor elements that scale with the trait) and its
// starting point mean the same in kilograms and in tonnes.
struct StandardisedData {
    TraitScale scale;
    DenseTestDayRRData data;
};
StandardisedData standardised(const DenseTestDayRRData& data) {
    // Copies the whole data set, then replaces only y and var_y; X, Phi and the record lists stay
    // as they were.
    StandardisedData st{standardise_trait(data.X, data.y), data};
    st.data.y = st.scale.y;
    // A variance scales with the square of the unit: var_y 400 with s = 10 becomes 4.
    st.data.var_y = data.var_y / (st.scale.s * st.scale.s);
    return st;
}

// theta0_std on the standardised trait; the returned fit is in the trait's units.
TestDayRRDenseFit run_standardised(const DenseTestDayRRData& data, const StandardisedData& st,
                                   const RRRecordKinship& Kr, const Eigen::VectorXd& theta0_std,
                                   RRLoopSettings settings, std::ostream& log) {
    // Settings are taken by value, so setting the shift here leaves the caller's copy alone.
    settings.logL_shift = st.scale.logL(0.0);
    RRLoopResult loop = run_rr_reml_loop(theta0_std, settings, dense_model(st.data, Kr), log);
    // Undoes the 1 / s scaling of the start. It must come before the evaluation below, which uses
    // the unscaled data.
    loop.theta = scale_rr_theta(loop.theta, data.n_coef, st.scale.s);
    TestDayRRDenseEval final_eval = eval_test_day_rr_dense(data, Kr, loop.theta);
    return finish_test_day_rr_fit(data, std::move(loop), std::move(final_eval));
}

// Expects theta0 in the trait's units and converts it; a start already on the standardised scale
// goes straight to run_standardised.
TestDayRRDenseFit run_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                            const Eigen::VectorXd& theta0, const RRLoopSettings& settings, std::ostream& log) {
    const StandardisedData st = standardised(data);
    return run_standardised(data, st, Kr, scale_rr_theta(theta0, data.n_coef, 1.0 / st.scale.s), settings, log);
}

}  // namespace

void append_rr_estimate_warnings(const DenseTestDayRRData& data, const TestDayRRDenseEval& e,
                                 std::vector<std::string>& warnings) {
    if (near_singular(e.Ka))
        warnings.push_back(
            "Genetic random-regression covariance block is near singular; some curve directions are weakly "
            "identified.");
    if (near_singular(e.Kpe))
        warnings.push_back(
            "Permanent-environment random-regression covariance block is near singular; some curve directions are "
            "weakly identified.");
    // With var_y = 400 a class is reported at 0.004 or less; for var_y of 1e-5 or below the limit
    // is fixed at 1e-10. The negated comparison below also reports a NaN variance.
    const double t = data.var_y > 1e-5 ? 1e-5 * data.var_y : 1e-10;
    for (Eigen::Index c = 0; c < e.resid_var.size(); ++c)
        if (!(e.resid_var[c] > t))
            warnings.push_back("Residual variance for " + format_rr_residual_class_label(data, static_cast<int>(c)) +
                               " is near zero; the random-regression model may be overfitting that DIM range.");
}

TestDayRRDenseFit finish_test_day_rr_fit(const DenseTestDayRRData& data, RRLoopResult loop,
                                         TestDayRRDenseEval final_eval, const char* not_converged) {
    TestDayRRDenseFit fit;
    fit.order = std::max(data.n_coef - 1, 0);
    fit.converged = loop.converged;
    fit.practical_plateau = loop.practical_plateau;
    fit.iterations = loop.iterations;
    fit.theta = std::move(loop.theta);
    fit.trace = std::move(loop.trace);
    fit.convergence_reason = std::move(loop.convergence_reason);
    // Theta, trace and stopping reason are already filled in here, so a failed final evaluation
    // still shows where the loop ended, while logL stays at minus infinity.
    if (!final_eval.ok) return fit;
    fit.ok = true;
    fit.logL = final_eval.logL;
    fit.eval = std::move(final_eval);
    // Bound to the stored record because final_eval has just been moved from.
    const TestDayRRDenseEval& e = fit.eval;
    if (!fit.converged)
        fit.warnings.push_back(not_converged ? not_converged
                                             : "Random-regression REML did not satisfy convergence criteria; "
                                               "covariance coefficients should be interpreted cautiously.");
    // Requires convergence as well, so a plateau flag on a non-converged fit adds no second
    // message.
    if (fit.converged && fit.practical_plateau)
        fit.warnings.push_back(
            "RR-TDM REML stopped by a practical plateau criterion; the likelihood is stable, but the score did not "
            "reach the strict 1e-3 threshold.");
    append_rr_estimate_warnings(data, e, fit.warnings);
    if (e.jitter_V > 0.0 || e.jitter_XtVinvX > 0.0) {
        std::ostringstream w;
        w << "The final evaluation needed a diagonal jitter (V: " << formatResultNumber(e.jitter_V)
          << ", X'V^-1X: " << formatResultNumber(e.jitter_XtVinvX)
          << "); the covariance matrix is nearly singular and the estimates should be read with care.";
        fit.warnings.push_back(w.str());
    }
    return fit;
}

TestDayRRDenseFit fit_test_day_rr_dense_from_theta(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                                                   const Eigen::VectorXd& theta0, int max_iter, std::ostream& log,
                                                   int iter_offset, const std::string& reason_prefix) {
    return run_dense(data, Kr, theta0, {RRStepRule::Dogleg, max_iter, iter_offset, reason_prefix}, log);
}

TestDayRRDenseFit fit_test_day_rr_dense_linesearch_from_theta(const DenseTestDayRRData& data,
                                                              const RRRecordKinship& Kr,
                                                              const Eigen::VectorXd& theta0, int max_iter,
                                                              std::ostream& log, int iter_offset,
                                                              const std::string& reason_prefix) {
    return run_dense(data, Kr, theta0, {RRStepRule::LineSearch, max_iter, iter_offset, reason_prefix}, log);
}

TestDayRRDenseFit fit_test_day_rr_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr, int max_iter,
                                        std::ostream& log, RRStepRule rule) {
    // The start follows the standardised trait's variance, so its floors never
    // bind for a trait in small units.
    const StandardisedData st = standardised(data);
    // Built from the standardised var_y, so this theta needs no rescaling; passing it through
    // run_dense would divide out s a second time.
    const Eigen::VectorXd theta0 = initial_rr_theta(data.n_coef, st.data.var_y, data.n_classes);
    return run_standardised(data, st, Kr, theta0, {rule, max_iter, 0, ""}, log);
}

}  // namespace quennix
