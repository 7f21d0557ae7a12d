/*
 * Runs a whole low-rank REML fit, from input checks to the assembled result. The trait is first
 * rescaled, and the start values, the iterations and the final evaluation all work on that
 * rescaled trait, with the units passed on to the table and the result. The kernels are factorised
 * once, and a step driver then calls the likelihood on those fixed factors until it stops. A last
 * evaluation at the estimate supplies the standard errors, whose failure does not discard the fit.
 */
#include "reml_multi/lowrank_reml.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/run_log.h"
#include "reml_multi/fit_inputs.h"
#include "reml_multi/fit_summary.h"
#include "reml_multi/he_start.h"
#include "reml_multi/kernel_diagnostics.h"
#include "reml_multi/trait_units.h"
#include "reml_multi/lowrank_evaluation.h"

namespace quennix {

namespace {

const char* const LOWRANK_WHO = "estimateVarianceByREML_LowRank";

// Only the step controller line depends on the rule; a ratio of 0.95 is printed as 95.00%.
void log_banner(Logger& log, StepMethod rule, double ratio, int maxrank) {
    const std::string rule90(90, '=');
    log << "\n" << rule90 << "\n🚀 Multi-component Low-rank AI-REML\n" << rule90 << "\n\n";
    log << "Algorithm:\n";
    log << "  ✓ Randomized low-rank eigendecomposition for each kernel\n";
    log << "  ✓ Omitted trace is folded into residual-direction rI per kernel\n";
    log << "  ✓ Woodbury V^{-1} and low-rank log|V|, no dense Cholesky of V\n";
    log << "  ✓ Step controller: "
        << (rule == STEP_LINE_SEARCH ? "backtracking line search" : "projected trust-region dogleg")
        << " in low-rank AI space\n";
    log << "  ✓ OLS-residual HE initialization with boundary active-set\n";
    log << "  Parameters: target ratio=" << detail::fixed_text(ratio * 100.0, 2)
        << "%, max total rank=" << std::to_string(maxrank) << "\n\n";
}

}  // namespace

MultiREMLFitState run_multi_reml_lowrank_from_start(const std::vector<MultiLowRankComponent>& components,
                                                    const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                    const Eigen::VectorXd& start, const std::string& label,
                                                    MultiREMLDriverSettings settings, StepMethod step_method) {
    // The closure holds references to the factors, X and y, which is sound because the driver
    // finishes before this function returns. The unnamed third argument is there only to fit the
    // driver's signature.
    const MultiREMLEvalFn eval = [&](const Eigen::VectorXd& sigma, bool want_ai, int) {
        return eval_multi_reml_lowrank_common(components, X, y, sigma, want_ai);
    };
    // These three settings replace whatever the caller passed, and since settings is a copy the
    // caller's own stay as they were. With the factors fixed, the same sigma gives the same logL,
    // so the drivers need no allowance for sampling noise.
    settings.on_failed_start = MultiREMLFailedStart::Stop;
    settings.stochastic_slack = false;
    settings.newton_gain_tol = MULTI_REML_DETERMINISTIC_NEWTON_GAIN_TOL;
    if (step_method == STEP_LINE_SEARCH) return run_multi_reml_linesearch_driver(eval, start, label, settings);
    return run_multi_reml_dogleg_driver(eval, start, label, settings);
}

MultiComponentREMLResult estimateVarianceByREML_LowRank(const std::vector<Eigen::MatrixXd>& kernels,
                                                        const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                        const std::vector<std::string>& names, Logger& logger,
                                                        int max_iter, double ratio, int maxrank,
                                                        StepMethod step_method) {
    // Must come first, as the steps below rely on kernels, X, y and names fitting together.
    validate_multi_reml_inputs(LOWRANK_WHO, kernels, X, y, names);
    const int K = static_cast<int>(kernels.size());
    multi_reml_phenotypic_variance(LOWRANK_WHO, y);
    const MultiREMLUnits units = multi_reml_units(kernels, X, y);
    const Eigen::VectorXd& ys = units.trait.y;
    // Taken from the rescaled trait, because the driver settings and the start values below are
    // used together with ys.
    const double Vp = multi_reml_phenotypic_variance(LOWRANK_WHO, ys);
    // Folds every other value into the dogleg, so that the banner, the driver and the method label
    // cannot disagree.
    const StepMethod rule = step_method == STEP_LINE_SEARCH ? STEP_LINE_SEARCH : STEP_DOGLEG;

    MultiREMLDriverSettings settings = multi_reml_entry_settings(K, max_iter, Vp);
    settings.kernel_scale = units.kernel_scale;

    log_banner(logger, rule, ratio, maxrank);
    Eigen::VectorXd corr_I;
    Eigen::MatrixXd pair_corr;
    std::vector<std::string> warnings;
    // Works on the full kernels, not their factors; corr_I is filled here and must be ready before
    // the start values are computed from it.
    compute_multi_kernel_diagnostics(kernels, names, logger, corr_I, pair_corr, warnings);
    // No seed is passed, so the default sketch seed applies and a repeated fit on the same input
    // starts from the same sketches.
    const std::vector<MultiLowRankComponent> components =
        build_multi_lowrank_components(kernels, names, X, ratio, maxrank, logger);
    // The start values also come from the full kernels, so the rank cap affects the iterations but
    // not where they begin.
    const Eigen::VectorXd start = init_multi_reml_he(kernels, X, ys, Vp, names, logger, &corr_I, MULTI_REML_HE_GUARD_THRESHOLD,
                                                       MULTI_REML_HE_PAIR_CAP, MULTI_REML_HE_PAIR_SEED, &units);

    MultiREMLFitState fit =
        run_multi_reml_lowrank_from_start(components, X, ys, start, MULTI_REML_HE_START_LABEL, settings, rule);
    // Stops before the table and the standard errors, which would otherwise report an estimate
    // that no successful evaluation backs.
    if (!fit.ok) throw NumericalFailure("Multi-component low-rank REML failed from OLS-residual HE start");

    log_multi_reml_iteration_table(logger, "Low-rank REML iterations:", fit.trace, K, names, false, &units);
    logger << (fit.converged ? "✓ Converged: relative LogL/parameter change after minimum REML iterations\n"
                             : "⚠️  Low-rank REML reached iteration/trust-region stop before strict convergence\n")
           << std::string(122, '=') << "\n";

    // NA errors and the driver's logL are set first, so that whatever throws in the block below
    // still leaves a complete result to assemble.
    MultiREMLStandardErrors se = multi_reml_na_standard_errors(K);
    double logL = fit.logL;
    try {
        const MultiLowRankEval final_eval = eval_multi_reml_lowrank(components, X, ys, fit.sigma, true);
        // Caught just below, so a failed final evaluation costs the standard errors but not the
        // estimate.
        if (!final_eval.ok) throw std::runtime_error("final low-rank AI failed");
        // Assigned before the delta-method step: if that step throws, this logL is still the one
        // reported.
        logL = final_eval.logL;
        se = multi_reml_delta_method_se(final_eval.ai, fit.sigma);
    } catch (const std::exception& e) {
        logger << "⚠️  Low-rank SE computation failed: " << e.what() << "\n"
               << "    Standard errors are reported as NA.\n";
    }
    // Uses the folded rule rather than the raw argument, so the label names the driver that ran.
    const KnownRemlMethod method =
        rule == STEP_LINE_SEARCH ? KnownRemlMethod::LowRankLineSearch : KnownRemlMethod::LowRankDogleg;
    // fit and warnings are moved from here, so anything needed from them, such as fit.sigma for
    // the standard errors, has to be read earlier.
    return assemble_multi_reml_result(std::move(fit), se, logL, names, method, settings.active_threshold, corr_I,
                                      pair_corr, std::move(warnings), logger, &units);
}

}  // namespace quennix
