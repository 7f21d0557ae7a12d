/*
 * Fits variance components for several kernels by REML with stochastic, matrix-free evaluations
 * and turns the fit into a reported result. The entry function checks the input, takes the units
 * from multi_reml_units, computes diagnostics and start values on the kernels it was given, and
 * hands over to fit_from_start, on float copies if asked. That runs the chosen step driver through
 * a callback around the evaluation, then evaluates once more at the final estimate for standard
 * errors. Solve counts and the log-determinant memo are shared by the driver run and this last
 * evaluation, so both must outlive the first.
 */
#include "reml_multi/pcg_slq_reml.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/run_log.h"
#include "reml_multi/fit_inputs.h"
#include "reml_multi/fit_summary.h"
#include "reml_multi/he_start.h"
#include "reml_multi/kernel_diagnostics.h"
#include "reml_multi/trait_units.h"
#include "reml_multi/pcg_slq_evaluation.h"

namespace quennix {

namespace {

const char* const PCG_SLQ_WHO = "estimateVarianceByREML_PCG_SLQ";
constexpr int REML_MIN_PROBES = 5;
// Raises the probe count of the closing evaluation alone: a fit run with 12 probes ends with at
// least 20, one run with 30 keeps 30.
constexpr int FINAL_MIN_PROBES = 20;

const char* const PROBE_CAP_WARNING =
    "PCG-SLQ Monte Carlo probe cap was reached in the final evaluation; consider increasing --hutch-score if "
    "results remain seed-sensitive.";

const char* probe_dist_word(SLQProbeDist dist) { return dist == SLQ_PROBE_GAUSSIAN ? "gaussian" : "rademacher"; }

void log_banner(Logger& log, StepMethod rule, ComputePrecision precision, const MultiPCGSLQSettings& s) {
    // The parentheses matter: with braces the string would hold two characters instead of 90 equal
    // signs.
    const std::string rule90(90, '=');
    log << "\n" << rule90 << "\n🚀 Multi-component PCG-SLQ AI-REML\n" << rule90 << "\n\n";
    log << "Algorithm:\n";
    log << "  ✓ PCG solves for V^{-1} operations; no explicit inverse of V\n";
    log << "  ✓ SLQ log|V| approximation with configurable stochastic probes\n";
    log << "  ✓ Hutchinson trace terms for score; AI uses PCG P-operator products\n";
    log << "  ✓ Adaptive probe batching with Monte Carlo SE monitoring\n";
    log << "  ✓ Step controller: "
        << (rule == STEP_LINE_SEARCH ? "backtracking line search" : "projected trust-region dogleg")
        << " with stochastic LogL tolerance\n";
    log << "  ✓ OLS-residual HE initialization with boundary active-set\n";
    log << "  ✓ Compute precision: "
        << (precision == PRECISION_FLOAT32 ? "float32 dense kernel storage/matvec; optimizer/scalars remain float64"
                                           : "float64 dense kernel storage/matvec and optimizer/scalars")
        << "\n";
    log << "  Parameters: min probes=" << s.probes << ", probe dist=" << probe_dist_word(s.probe_dist)
        << ", probe seed=" << std::to_string(s.seed) << ", Lanczos k=" << s.lanczos_steps
        << ", PCG maxit=" << s.pcg_maxit << ", PCG tol=" << detail::general_text(s.pcg_tol, 6) << "\n\n";
}

std::string unconverged_warning(const MultiPCGSLQSolveCounts& counts, const MultiPCGSLQSettings& s) {
    return "PCG-SLQ: " + std::to_string(counts.unconverged) + " of " + std::to_string(counts.probe_solves) +
           " Hutchinson probe solves stopped at the " + std::to_string(s.pcg_maxit) +
           "-iteration limit above the relative tolerance " + detail::general_text(s.pcg_tol, 6) +
           "; the score traces of those probes carry extra error.";
}

// Everything from the step rule on, over the kernels the evaluations use.
template <typename EvalKernel>
MultiComponentREMLResult fit_from_start(const std::vector<EvalKernel>& kernels, const Eigen::MatrixXd& X,
                                        const MultiREMLUnits& units, const std::vector<std::string>& names,
                                        Logger& log, const Eigen::VectorXd& start,
                                        const MultiREMLDriverSettings& settings, const MultiPCGSLQSettings& pcg,
                                        StepMethod rule, const Eigen::VectorXd& corr_I,
                                        const Eigen::MatrixXd& pair_corr, std::vector<std::string> warnings) {
    const int K = settings.K;
    const Eigen::VectorXd& y = units.trait.y;
    // Both are declared here, not inside the driver call, because the closing evaluation adds to
    // the same counts and reuses the same memo.
    MultiPCGSLQSolveCounts counts;
    SLQLogDetMemo memo;
    MultiREMLFitState fit = run_multi_reml_pcg_slq_from_start(kernels, X, y, start, MULTI_REML_HE_START_LABEL,
                                                              settings, pcg, rule, &counts, &memo);
    // Without a usable fit there is no sigma to evaluate at, so this failure leaves the function,
    // unlike a failure of the closing evaluation, which costs the standard errors but keeps the
    // estimates.
    if (!fit.ok) throw NumericalFailure("Multi-component PCG-SLQ REML failed from OLS-residual HE start");

    log_multi_reml_iteration_table(log, "PCG-SLQ REML iterations:", fit.trace, K, names, true, &units);
    log << (fit.converged ? "✓ Converged: relative LogL/parameter change after minimum REML iterations\n"
                          : "⚠️  PCG-SLQ REML reached iteration/trust-region stop before strict convergence\n")
        << std::string(122, '=') << "\n";

    // The NA values are the fallback: they stay in place unless the delta method below returns.
    MultiREMLStandardErrors se = multi_reml_na_standard_errors(K);
    double logL = fit.logL;
    MultiPCGSLQEval final_eval;
    bool final_ok = false;
    // An exception in this block is logged and swallowed. By then the driver has produced its
    // estimates, and they are still assembled into a result.
    try {
        // AI is requested because the delta method needs it. The seed and distribution are those
        // of the fit, so the probes it shares with earlier evaluations are the same vectors.
        final_eval = eval_multi_reml_pcg_slq(kernels, X, y, fit.sigma, std::max(FINAL_MIN_PROBES, pcg.probes),
                                             pcg.lanczos_steps, pcg.pcg_maxit, pcg.pcg_tol, pcg.seed,
                                             pcg.probe_dist, true, 0, &memo);
        // Thrown so that an evaluation that reports failure takes the same path as one that
        // throws: one log message, NA standard errors and the driver's own logL.
        if (!final_eval.ok) throw std::runtime_error("final PCG-SLQ AI failed");
        // Set before the delta method runs. If that step throws, the result still carries the logL
        // and Monte Carlo figures of this evaluation, with NA standard errors.
        final_ok = true;
        logL = final_eval.logL;
        // Reached only after a successful closing evaluation, whereas the driver callback also
        // counts the solves of evaluations that failed.
        counts.probe_solves += final_eval.probe_solves;
        counts.unconverged += final_eval.probe_solves_unconverged;
        if (final_eval.probe_cap_reached) warnings.emplace_back(PROBE_CAP_WARNING);
        se = multi_reml_delta_method_se(final_eval.ai, fit.sigma);
    } catch (const std::exception& e) {
        se.total_h2_se = MULTI_REML_NA_SE;
        log << "⚠️  PCG-SLQ SE computation failed: " << e.what() << "\n"
            << "    Standard errors are reported as NA.\n";
    }
    // Tested after the closing evaluation so that one warning covers its solves and those of the
    // driver run.
    if (counts.unconverged > 0) warnings.push_back(unconverged_warning(counts, pcg));

    const KnownRemlMethod method =
        rule == STEP_LINE_SEARCH ? KnownRemlMethod::PcgSlqLineSearch : KnownRemlMethod::PcgSlqDogleg;
    // The fit and the warnings are moved from here, so nothing below may read them. The logL
    // passed is a separate copy, taken from the driver and replaced if the closing evaluation
    // succeeded.
    MultiComponentREMLResult result =
        assemble_multi_reml_result(std::move(fit), se, logL, names, method, settings.active_threshold, corr_I,
                                   pair_corr, std::move(warnings), log, &units);
    // After a failed closing evaluation final_eval holds no usable figures, so these fields stay
    // as the assembly left them.
    if (final_ok) {
        result.mc_logL_se = final_eval.mc_logL_se;
        result.mc_score_se_max = final_eval.mc_score_se_max;
        result.probes_used = final_eval.probes_used;
        result.probe_cap_reached = final_eval.probe_cap_reached;
    }
    return result;
}

// The copies exist next to the double kernels, so a float32 run on double input needs half as much
// kernel memory again while it lasts.
std::vector<Eigen::MatrixXf> single_precision_copies(const std::vector<Eigen::MatrixXd>& kernels) {
    std::vector<Eigen::MatrixXf> copies;
    copies.reserve(kernels.size());
    for (const auto& K : kernels) copies.push_back(K.cast<float>());
    return copies;
}

}  // namespace

template <typename KernelMatrix>
MultiREMLFitState run_multi_reml_pcg_slq_from_start(const std::vector<KernelMatrix>& kernels,
                                                    const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                    const Eigen::VectorXd& start, const std::string& label,
                                                    MultiREMLDriverSettings settings, const MultiPCGSLQSettings& pcg,
                                                    StepMethod step_method, MultiPCGSLQSolveCounts* counts,
                                                    SLQLogDetMemo* memo) {
    // Adapts the PCG-SLQ evaluation to the callback type of the step drivers. It captures by
    // reference, which holds because the drivers are called and finish within this function.
    const MultiREMLEvalFn eval = [&](const Eigen::VectorXd& sigma, bool want_ai, int probes) {
        // Two probe counts go in: pcg.probes is the floor fixed for the fit, while the callback's
        // own argument is what the driver asks for in this call.
        MultiPCGSLQEval e = eval_multi_reml_pcg_slq(kernels, X, y, sigma, pcg.probes, pcg.lanczos_steps,
                                                    pcg.pcg_maxit, pcg.pcg_tol, pcg.seed, pcg.probe_dist, want_ai,
                                                    probes, memo);
        // Counted before e.ok is looked at, so solves of a failed evaluation are included.
        if (counts != nullptr) {
            counts->probe_solves += e.probe_solves;
            counts->unconverged += e.probe_solves_unconverged;
        }
        MultiREMLEvalCommon out;
        out.ok = e.ok;
        out.logL = e.logL;
        // Otherwise score and AI keep their defaults. run_in_kernel_units tests their sizes before
        // it rescales them, so empty ones pass through untouched.
        if (want_ai && e.ok) {
            out.score = std::move(e.score);
            out.ai = std::move(e.ai);
        }
        out.mc_logL_se = e.mc_logL_se;
        out.mc_score_se_max = e.mc_score_se_max;
        out.probes_used = e.probes_used;
        out.probe_cap_reached = e.probe_cap_reached;
        return out;
    };
    // These two overwrite whatever the caller set. The settings were taken by value, so the
    // caller's object does not change.
    settings.on_failed_start = MultiREMLFailedStart::Stop;
    settings.stochastic_slack = true;
    // STEP_DEFAULT also ends up at the dogleg below, which agrees with how the entry function
    // resolves it.
    if (step_method == STEP_LINE_SEARCH) return run_multi_reml_linesearch_driver(eval, start, label, settings);
    return run_multi_reml_dogleg_driver(eval, start, label, settings);
}

template <typename KernelMatrix>
MultiComponentREMLResult estimateVarianceByREML_PCG_SLQ(const std::vector<KernelMatrix>& kernels,
                                                        const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                        const std::vector<std::string>& names, Logger& logger,
                                                        int max_iter, int probes, int lanczos_steps, int pcg_maxit,
                                                        double pcg_tol, SLQProbeDist probe_dist, std::uint64_t seed,
                                                        StepMethod step_method, ComputePrecision precision) {
    validate_multi_reml_inputs(PCG_SLQ_WHO, kernels, X, y, names);
    const int K = static_cast<int>(kernels.size());
    // The returned value is dropped. The variance that scales the fit is computed below from the
    // phenotype held in units, not from this raw y.
    multi_reml_phenotypic_variance(PCG_SLQ_WHO, y);
    const MultiREMLUnits units = multi_reml_units(kernels, X, y);
    const Eigen::VectorXd& ys = units.trait.y;
    const double Vp = multi_reml_phenotypic_variance(PCG_SLQ_WHO, ys);
    // Resolved once, so that the banner, the driver and the method label agree on the rule.
    const StepMethod rule = step_method == STEP_DEFAULT ? STEP_DOGLEG : step_method;

    MultiPCGSLQSettings pcg;
    // A request for 0 probes becomes 5, and a request for 12 stays 12.
    pcg.probes = std::max(REML_MIN_PROBES, probes);
    pcg.lanczos_steps = lanczos_steps;
    pcg.pcg_maxit = pcg_maxit;
    pcg.pcg_tol = pcg_tol;
    pcg.probe_dist = probe_dist;
    pcg.seed = seed;

    // Vp must come from the same phenotype as the fit, since the floors and the active-set
    // threshold are derived from it. Vp = 1 gives a floor of 1e-8 and a threshold of 1e-5.
    MultiREMLDriverSettings settings = multi_reml_entry_settings(K, max_iter, Vp);
    // With these scales set, the drivers apply the floors and tolerances to the rescaled
    // parameters instead of to sigma itself.
    settings.kernel_scale = units.kernel_scale;

    log_banner(logger, rule, precision, pcg);
    Eigen::VectorXd corr_I;
    Eigen::MatrixXd pair_corr;
    std::vector<std::string> warnings;
    compute_multi_kernel_diagnostics(kernels, names, logger, corr_I, pair_corr, warnings);
    // The diagnostics call has to come first because corr_I is handed on from it. The start is
    // computed from ys, so it is in the units of the phenotype the driver sees.
    const Eigen::VectorXd start = init_multi_reml_he(kernels, X, ys, Vp, names, logger, &corr_I, MULTI_REML_HE_GUARD_THRESHOLD,
                                                       MULTI_REML_HE_PAIR_CAP, MULTI_REML_HE_PAIR_SEED, &units);

    // Decided at compile time because single_precision_copies accepts double kernels only, and the
    // float instantiation would not compile with this call in it. For float kernels the precision
    // argument changes nothing but the banner.
    if constexpr (std::is_same_v<KernelMatrix, Eigen::MatrixXd>) {
        if (precision == PRECISION_FLOAT32) {
            const std::vector<Eigen::MatrixXf> copies = single_precision_copies(kernels);
            // The copies are local, so they must live until this call returns. The two moves of
            // the warnings lie on separate return paths, so neither sees an emptied vector.
            return fit_from_start(copies, X, units, names, logger, start, settings, pcg, rule, corr_I, pair_corr,
                                  std::move(warnings));
        }
    }
    return fit_from_start(kernels, X, units, names, logger, start, settings, pcg, rule, corr_I, pair_corr,
                          std::move(warnings));
}

// The template bodies are in this source file, so other translation units can link only against
// the kernel types instantiated here. A further matrix type needs its own instantiation of both
// functions.
template MultiREMLFitState run_multi_reml_pcg_slq_from_start<Eigen::MatrixXf>(
    const std::vector<Eigen::MatrixXf>&, const Eigen::MatrixXd&, const Eigen::VectorXd&, const Eigen::VectorXd&,
    const std::string&, MultiREMLDriverSettings, const MultiPCGSLQSettings&, StepMethod, MultiPCGSLQSolveCounts*,
    SLQLogDetMemo*);
template MultiREMLFitState run_multi_reml_pcg_slq_from_start<Eigen::MatrixXd>(
    const std::vector<Eigen::MatrixXd>&, const Eigen::MatrixXd&, const Eigen::VectorXd&, const Eigen::VectorXd&,
    const std::string&, MultiREMLDriverSettings, const MultiPCGSLQSettings&, StepMethod, MultiPCGSLQSolveCounts*,
    SLQLogDetMemo*);

// The parameter lists have to follow the definition exactly, so a changed signature must be
// carried over to both instantiations.
template MultiComponentREMLResult estimateVarianceByREML_PCG_SLQ<Eigen::MatrixXf>(
    const std::vector<Eigen::MatrixXf>&, const Eigen::MatrixXd&, const Eigen::VectorXd&,
    const std::vector<std::string>&, Logger&, int, int, int, int, double, SLQProbeDist, std::uint64_t, StepMethod,
    ComputePrecision);
template MultiComponentREMLResult estimateVarianceByREML_PCG_SLQ<Eigen::MatrixXd>(
    const std::vector<Eigen::MatrixXd>&, const Eigen::MatrixXd&, const Eigen::VectorXd&,
    const std::vector<std::string>&, Logger&, int, int, int, int, double, SLQProbeDist, std::uint64_t, StepMethod,
    ComputePrecision);

}  // namespace quennix
