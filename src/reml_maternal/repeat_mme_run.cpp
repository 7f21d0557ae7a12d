/*
 * Runs a variance-component fit with two random effects on sparse mixed-model equations and packs
 * the outcome for reporting. The fit floors start values, lets the dogleg driver search, floors
 * the point it returns and evaluates the model once more there, so the reported log-likelihood,
 * standard errors and parameters belong to one point. Prediction is a separate later step: it
 * takes parameters and the same solver object, solves for the effects and then, on request,
 * derives reliabilities from that solver. A variant record supplies labels and the ratio column;
 * the numerical steps do not branch on it.
 */
#include "reml_maternal/repeat_mme_run.h"

#include <algorithm>
#include <string>

#include "core/errors.h"
#include "core/run_log.h"
#include "mme/unit_solves.h"
#include "reml_maternal/repeat_mme_fit.h"

namespace quennix {

namespace {

const std::string TABLE_RULE(111, '-');

}  // namespace

Repeat1MMEVariant repeat1_repeatability_variant() {
    Repeat1MMEVariant v;
    v.driver_label = "Repeatability";
    v.message_word = "repeatability";
    v.table_head =
        "\n  Iter          LogL         sa2       spe2         se2       rpt      ΔLogL   NRfrac     |score|   active\n";
    v.not_converged = "\n⚠️  Repeatability REML did not satisfy convergence criteria after ";
    v.method_prefix = "AI-REML-Dogleg, FULL Ainv + Z + PE [";
    v.reliability_label = "repeatability";
    v.reliability_second = "permanent environment";
    v.ratio = repeat1_repeatability_ratio;
    return v;
}

// The maternal variance travels in the same spe2 slot as the permanent-environment variance; only
// the table head calls it sce2. The ratio function must fit the head: here the c2 column is the
// second variance alone over the total, whereas the repeatability variant also counts the first.
Repeat1MMEVariant repeat1_maternal_env_variant() {
    Repeat1MMEVariant v;
    v.driver_label = "Maternal-environment";
    v.message_word = "maternal-environment";
    v.table_head =
        "\n  Iter          LogL         sa2        sce2         se2        c2      ΔLogL   NRfrac     |score|   active\n";
    v.not_converged = "\n⚠️  Maternal-environment REML did not satisfy convergence criteria after ";
    v.method_prefix = "AI-REML-Dogleg, FULL Ainv + Z + C [";
    v.reliability_label = "maternal-environment";
    v.reliability_second = "maternal-environment";
    v.ratio = repeat1_maternal_env_ratio;
    return v;
}

MultiComponentREMLResult repeat1_result_record(const Repeat1MMEVariant& variant, const ParamsRepeat1& p,
                                               const SEPackRepeat1& se, const MultiREMLFitState& fit, double logL,
                                               MMESolverBackend backend, const std::vector<std::string>& names) {
    MultiComponentREMLResult r;
    // The tiny lower bound keeps the ratios below finite when all three variances are zero.
    const double total = std::max(p.sa2 + p.spe2 + p.se2, 1e-30);
    r.sigma = Eigen::Vector3d(p.sa2, p.spe2, p.se2);
    // The standard errors start as the not-available marker and are replaced only when the pack is
    // ok and has the expected length, so a failed information matrix never shows up as a standard
    // error of zero.
    r.sigma_se = Eigen::Vector3d::Constant(MULTI_REML_NA_SE);
    if (se.ok && se.se.size() == 3) r.sigma_se = Eigen::Vector3d(se.se[0], se.se[1], se.se[2]);
    r.h2 = Eigen::Vector2d(p.sa2 / total, p.spe2 / total);
    r.h2_se = Eigen::Vector2d::Constant(MULTI_REML_NA_SE);
    if (se.ok && se.ratio_se.size() == 2) r.h2_se = Eigen::Vector2d(se.ratio_se[0], se.ratio_se[1]);
    r.total_h2 = (p.sa2 + p.spe2) / total;
    r.total_h2_se = se.ok ? se.repeatability_se : MULTI_REML_NA_SE;
    r.converged = fit.converged;
    r.iterations = fit.iterations;
    r.logL = logL;
    r.component_names = names;
    r.method_label = variant.method_prefix + (backend == MME_BACKEND_PCG ? "pcg/slq]" : "ldlt]");
    // The boundary floor scales with the total variance: a total of 2.0 gives 2e-5. Below a total
    // of 1e-5 it switches to the constant 1e-10, so a total of 1e-6 is not judged against 1e-11.
    const double floor = total >= 1e-5 ? 1e-5 * total : 1e-10;
    const MultiREMLBoundaryInfo boundary = classify_multi_reml_boundaries(r.sigma, 2, total, floor, names);
    r.boundary = boundary.any_boundary;
    r.boundary_flags = boundary.flags;
    r.trace = fit.trace;
    if (!fit.converged)
        r.warnings.push_back(
            "REML did not satisfy convergence criteria; variance components should be interpreted cautiously.");
    return r;
}

Repeat1MMEFit fit_repeat1_mme(const Repeat1MMEVariant& variant, const SpMat& Ainv, SparseInverseSolver& Asolver,
                              const DataPackRepeat1& pack, CSolver& C, const Repeat1MMESettings& settings,
                              Logger& log) {
    const double Vy = pack.var_y;
    const int probes = std::max(5, settings.hutch_probes);
    // The start is floored with the same fraction and the same phenotypic variance as the final
    // point further down, so both ends of the search obey one lower limit.
    const ParamsRepeat1 start =
        enforce_pd_params_repeat1(init_params_repeat1(pack, log), REPEAT1_FLOOR_FRACTION, Vy);
    if (!start.ok) throw NumericalFailure("Bad " + variant.message_word + " init params.");

    const MultiREMLFitState fit =
        run_repeat1_reml_dogleg(settings.trace_mode, Ainv, Asolver, pack, start, C, settings.max_iter, probes,
                                repeat1_active_threshold(Vy), log, variant.driver_label);
    if (!fit.ok) throw NumericalFailure("Initial " + variant.message_word + " eval failed.");

    // Sigma is copied only when it has all three entries; otherwise the default-constructed point
    // goes on to the flooring and its ok flag decides whether the model is evaluated.
    ParamsRepeat1 final_point;
    if (fit.sigma.size() >= 3) final_point = {fit.sigma(0), fit.sigma(1), fit.sigma(2), true};
    final_point = enforce_pd_params_repeat1(final_point, REPEAT1_FLOOR_FRACTION, Vy);
    // This evaluation has to come before the score step, which reuses its E.Py, and it works on C
    // at the floored point rather than at the last point the driver tried.
    const EvalResRepeat1 E = final_point.ok ? eval_reml_repeat_uni(Ainv, pack, final_point, C, true) : EvalResRepeat1{};
    if (!E.ok) throw NumericalFailure("Final " + variant.message_word + " eval failed.");

    log << variant.table_head << TABLE_RULE << "\n";
    log_repeat1_trace(log, fit, variant.ratio);
    if (fit.converged)
        log << "\n✓ Converged at iteration " << fit.iterations << " (dogleg trust-region criteria)\n";
    else
        log << variant.not_converged << fit.iterations << " iterations.\n";

    // No retry here: without standard errors the estimates still stand.
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    SEPackRepeat1 se;
    // The size test runs only after the dispatch has succeeded, because && stops at the first
    // failure. In either failing case se keeps its default state and the fit is still returned.
    if (compute_score_AI_repeat_uni_dispatch(settings.trace_mode, Ainv, Asolver, pack, final_point, C, E.Py, probes,
                                             REPEAT1_FLOOR_FRACTION, score, AI) &&
        AI.rows() == 3 && AI.cols() == 3)
        se = compute_SE_from_AI_repeat1(AI, final_point);

    Repeat1MMEFit out;
    out.params = final_point;
    out.result =
        repeat1_result_record(variant, final_point, se, fit, E.logL, C.backend, settings.component_names);
    return out;
}

Repeat1MMEPrediction predict_repeat1_mme(const Repeat1MMEVariant& variant, const SpMat& Ainv,
                                         const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& C,
                                         bool with_reliability, Logger& log) {
    Repeat1MMEPrediction out;
    // The solve comes first because the reliabilities below are computed from the same C at the
    // same parameters.
    out.blup = solve_blup_repeat_uni(Ainv, pack, params, C);
    if (!out.blup.ok) throw NumericalFailure(variant.driver_label + " BLUP solve failed.");
    if (with_reliability) {
        // The address of out.inverse is passed only under the PCG backend; other backends get a
        // null pointer and leave the member as constructed.
        out.reliability = computeMMERepeatabilityReliability(C, pack.p, pack.N, params.sa2, params.spe2, log,
                                                             variant.reliability_label, variant.reliability_second,
                                                             repeat1_point(params),
                                                             C.backend == MME_BACKEND_PCG ? &out.inverse : nullptr);
        if (!out.reliability.ok)
            log << "⚠️  Reliability requested but could not be calculated; " << variant.message_word
                << " EBV file will omit PEV/Reliability.\n";
    }
    out.effects.fixed_effects = out.blup.beta;
    out.effects.component_ebv = {out.blup.ebv, out.blup.level_effects};
    // The element-wise sum needs both vectors in the same animal order and of equal length. Entry
    // i adds animal i's breeding value and its effect as a level, so 1.2 and 0.3 give 1.5.
    out.effects.total_ebv = out.blup.ebv + out.blup.level_effects;
    return out;
}

}  // namespace quennix
