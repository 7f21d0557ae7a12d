/*
 * Fits a multi-component variance model by exact AI-REML, from input checks to the assembled
 * result. The inputs are validated, the response and kernels get working units, and a start value
 * comes from the HE initialisation. A driver chosen by the step rule then iterates over a shared
 * evaluator. A last evaluation at the estimate supplies the standard errors, and the units travel
 * along so that the log table and the result can be converted back.
 */
#include "reml_multi/exact_reml.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/run_log.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_multi/fit_inputs.h"
#include "reml_multi/fit_summary.h"
#include "reml_multi/he_start.h"
#include "reml_multi/kernel_diagnostics.h"
#include "reml_multi/trait_units.h"

namespace quennix {

namespace {

// Leads the messages of the input checks.
const char* const EXACT_WHO = "estimateVarianceByREML_Fast";


const char* step_description(StepMethod rule) {
    if (rule == STEP_LINE_SEARCH) return "backtracking line search";
    if (rule == STEP_GCTA_AI) return "GCTA-style damped AI update without trial likelihood search";
    return "projected average-information trust-region dogleg";
}

// Has to branch as run_multi_reml_ai_from_start does, or the result would be labelled with a rule
// that was not run.
KnownRemlMethod exact_method_of(StepMethod rule) {
    if (rule == STEP_LINE_SEARCH) return KnownRemlMethod::ExactAiLineSearch;
    if (rule == STEP_GCTA_AI) return KnownRemlMethod::ExactAiGcta;
    return KnownRemlMethod::ExactAiDogleg;
}

void log_banner(Logger& log, StepMethod rule) {
    const std::string rule90(90, '=');
    log << "\n" << rule90 << "\n🚀 Multi-component AI-REML (deterministic Cholesky)\n" << rule90 << "\n\n";
    log << "Algorithm:\n";
    log << "  ✓ Same dense Cholesky P-operator flow as single-kinship REML\n";
    log << "  ✓ Exact score trace terms, no Hutchinson noise in AI-REML iterations\n";
    log << "  ✓ Step controller: " << step_description(rule) << "\n";
    log << "  ✓ OLS-residual HE initialization with boundary active-set for confounded components\n\n";
}

}  // namespace

MultiREMLFitState run_multi_reml_ai_from_start(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                               const Eigen::VectorXd& y, const Eigen::VectorXd& start,
                                               const std::string& label, MultiREMLDriverSettings settings,
                                               StepMethod step_method) {
    MultiREMLExactEvaluator evaluator(kernels, X, y);
    // The evaluator is captured by reference, which holds because the driver finishes before this
    // function returns. The integer argument is ignored, as the evaluation is deterministic.
    const MultiREMLEvalFn eval = [&evaluator](const Eigen::VectorXd& sigma, bool want_ai, int) {
        return evaluator(sigma, want_ai);
    };
    // settings is a by-value copy, so these choices override whatever the caller set without
    // changing the caller's record.
    settings.on_failed_start = MultiREMLFailedStart::DoubleResidual;
    settings.stochastic_slack = false;
    settings.newton_gain_tol = MULTI_REML_DETERMINISTIC_NEWTON_GAIN_TOL;
    if (step_method == STEP_LINE_SEARCH) return run_multi_reml_linesearch_driver(eval, start, label, settings);
    if (step_method == STEP_GCTA_AI) return run_multi_reml_damped_ai(eval, start, label, settings);
    return run_multi_reml_dogleg_driver(eval, start, label, settings);
}

MultiComponentREMLResult estimateVarianceByREML_Fast(const std::vector<Eigen::MatrixXd>& kernels,
                                                     const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                     const std::vector<std::string>& names, Logger& logger,
                                                     int max_iter, StepMethod step_method) {
    validate_multi_reml_inputs(EXACT_WHO, kernels, X, y, names);
    const int K = static_cast<int>(kernels.size());
    // Called for its check alone: a response without variance is refused before the units are
    // derived from it. The Vp used for the fit is computed below from the response in working
    // units.
    multi_reml_phenotypic_variance(EXACT_WHO, y);
    const MultiREMLUnits units = multi_reml_units(kernels, X, y);
    const Eigen::VectorXd& ys = units.trait.y;
    const double Vp = multi_reml_phenotypic_variance(EXACT_WHO, ys);
    // The default is resolved once, so the banner, the driver and the method label agree on the
    // rule.
    const StepMethod rule = step_method == STEP_DEFAULT ? STEP_DOGLEG : step_method;

    MultiREMLDriverSettings settings = multi_reml_entry_settings(K, max_iter, Vp);
    // Gives the driver the kernel scales, which the result assembly applies again when it judges
    // the boundaries.
    settings.kernel_scale = units.kernel_scale;

    log_banner(logger, rule);
    Eigen::VectorXd corr_I;
    Eigen::MatrixXd pair_corr;
    std::vector<std::string> warnings;
    compute_multi_kernel_diagnostics(kernels, names, logger, corr_I, pair_corr, warnings);
    // The kernels go in as given while the response is in working units; units is passed along so
    // the initialisation can relate the two.
    const Eigen::VectorXd start = init_multi_reml_he(kernels, X, ys, Vp, names, logger, &corr_I, MULTI_REML_HE_GUARD_THRESHOLD,
                                                       MULTI_REML_HE_PAIR_CAP, MULTI_REML_HE_PAIR_SEED, &units);

    MultiREMLFitState fit =
        run_multi_reml_ai_from_start(kernels, X, ys, start, MULTI_REML_HE_START_LABEL, settings, rule);
    // Ends the fit here, since without a successful evaluation there is no estimate to report. A
    // fit that merely did not converge goes on and is reported as such.
    if (!fit.ok) throw NumericalFailure("Multi-component REML failed from OLS-residual HE start");

    log_multi_reml_iteration_table(logger, "AI-REML iterations:", fit.trace, K, names, false, &units);
    logger << (fit.converged ? "✓ Converged: relative LogL/parameter change after minimum REML iterations\n"
                             : "⚠️  REML reached iteration/line-search stop before strict convergence\n")
           << std::string(122, '=') << "\n";

    MultiREMLStandardErrors se = multi_reml_na_standard_errors(K);
    double logL = fit.logL;
    try {
        // The factorisation is repeated at the final estimate to get the AI matrix there. A
        // failure costs only the standard errors, because the estimates are already in fit.
        const MultiREMLEvalCommon final_eval = eval_multi_reml_exact(kernels, X, ys, fit.sigma, true);
        if (!final_eval.ok) throw std::runtime_error("final V LLT failed");
        se = multi_reml_delta_method_se(final_eval.ai, fit.sigma);
        // Assigned last, so if anything above throws, the log-likelihood found by the driver is
        // kept.
        logL = final_eval.logL;
    } catch (const std::exception& e) {
        se = multi_reml_na_standard_errors(K);
        logger << "⚠️  SE computation failed: " << e.what() << "\n" << "    Standard errors are reported as NA.\n";
    }
    return assemble_multi_reml_result(std::move(fit), se, logL, names, exact_method_of(rule), settings.active_threshold,
                                      corr_I, pair_corr, std::move(warnings), logger, &units);
}

}  // namespace quennix
