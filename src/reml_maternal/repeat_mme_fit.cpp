/*
 * Fits the model with a genetic, a second and a residual variance by driving a generic dogleg
 * optimiser. run_repeat1_reml_dogleg wraps the likelihood, score and AI evaluation in a callback
 * over a vector of three variances and hands it to the driver with floors scaled by the phenotypic
 * variance. The remaining functions give the activity threshold, the ratios and the iteration log
 * lines.
 */
#include "reml_maternal/repeat_mme_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "reml_maternal/score_ai_retry.h"
#include "reml_multi/step_drivers.h"

namespace quennix {

// For Vy = 1 the floors are fe = 1e-6 and fg = 1e-7. For Vy = 5e-6, fe is 5e-12 but fg stays at
// 1e-12, since a tenth of fe would fall below that.
Repeat1Floors repeat1_driver_floors(double Vy) {
    Repeat1Floors f;
    if (Vy <= 1e-6) {
        f.fe = f.fg = 1e-12;
    } else {
        f.fe = 1e-6 * Vy;
        f.fg = Vy < 1e-5 ? 1e-12 : 0.1 * f.fe;
    }
    return f;
}

// Stays at least ten times above both floors, so a variance resting on its floor counts as below
// the threshold. Vy = 1 gives 1e-5.
double repeat1_active_threshold(double Vy) {
    const Repeat1Floors f = repeat1_driver_floors(Vy);
    return std::max(10.0 * std::max(f.fg, f.fe), 1e-5 * Vy);
}

// Evaluates one point. The likelihood comes first, and its Py is reused for the score and AI, so a
// failed likelihood ends the call at once.
MultiREMLEvalCommon eval_repeat1_as_multi_common(TraceMode mode, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                                 const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                                 CSolver& solver, int probes, double floor_fraction, Logger& log,
                                                 const std::string& label, bool want_ai) {
    MultiREMLEvalCommon out;
    const EvalResRepeat1 e = eval_reml_repeat_uni(Ainv, pack, params, solver, want_ai);
    if (!e.ok) return out;
    out.ok = true;
    out.logL = e.logL;
    // A likelihood-only call stops here and leaves score and AI unset.
    if (!want_ai) return out;
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    const auto attempt = [&] {
        return compute_score_AI_repeat_uni_dispatch(mode, Ainv, Asolver, pack, params, solver, e.Py,
                                                    std::max(5, probes), floor_fraction, score, AI);
    };
    // The attempt is a callable so that the helper can run it again. If it still fails the point
    // is reported as failed, although logL was computed.
    if (!score_ai_with_pcg_retry(Asolver, solver, log, label, attempt)) {
        out.ok = false;
        return out;
    }
    out.score = score;
    out.ai = AI;
    return out;
}

MultiREMLFitState run_repeat1_reml_dogleg(TraceMode mode, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                          const DataPackRepeat1& pack, const ParamsRepeat1& start, CSolver& solver,
                                          int max_iter, int probes, double active_threshold, Logger& log,
                                          const std::string& label, const Repeat1Evaluate& evaluate) {
    const double Vy = pack.var_y;
    const Repeat1Floors floors = repeat1_driver_floors(Vy);
    // The evaluation's own floors (equal to the driver's for Vy >= 1e-5).
    const double fe_eval = REPEAT1_FLOOR_FRACTION * std::max(Vy, 1e-12), fg_eval = 0.1 * fe_eval;
    // Shared ownership, because the callback is stored in a std::function and its copies must all
    // set the same flag.
    auto failed_with_ai = std::make_shared<bool>(false);
    const MultiREMLEvalFn eval = [&, failed_with_ai](const Eigen::VectorXd& sigma, bool want_ai, int) {
        MultiREMLEvalCommon bad;
        if (sigma.size() < 3) return bad;
        ParamsRepeat1 p{std::max(sigma(0), fg_eval), std::max(sigma(1), fg_eval), std::max(sigma(2), fe_eval), true};
        // std::max with the variance as first argument passes NaN through, so the clamps above do
        // not remove it; the negated comparisons and the finiteness test reject it here.
        if (!(p.sa2 > 0.0) || !(p.spe2 > 0.0) || !(p.se2 > 0.0) || !std::isfinite(p.sa2 + p.spe2 + p.se2))
            return bad;
        // A caller's evaluator replaces the built-in one entirely but still receives the clamped
        // variances.
        MultiREMLEvalCommon r = evaluate ? evaluate(p, want_ai)
                                         : eval_repeat1_as_multi_common(mode, Ainv, Asolver, pack, p, solver, probes,
                                                                        REPEAT1_FLOOR_FRACTION, log, label, want_ai);
        if (want_ai && !r.ok) *failed_with_ai = true;
        return r;
    };
    MultiREMLDriverSettings settings;
    // Two variances beside the residual, hence three entries in sigma.
    settings.K = 2;
    settings.max_iter = max_iter;
    settings.Vp = std::max(Vy, 1e-12);
    settings.genetic_floor = floors.fg;
    settings.residual_floor = floors.fe;
    settings.active_threshold = active_threshold;
    settings.on_failed_start = MultiREMLFailedStart::Stop;
    // Exact traces under LDLT resolve logL to rounding: stop on the Newton gain too.
    const bool deterministic = !evaluate && solver.backend == MME_BACKEND_LDLT && mode != TRACE_HUTCH;
    settings.newton_gain_tol = deterministic ? MULTI_REML_DETERMINISTIC_NEWTON_GAIN_TOL : 0.0;
    // A genetic variance near zero with a dam or permanent effect beside it: the
    // Newton step pushes it below its floor while its score is still upward.
    settings.hold_when_newton_leaves = true;
    // The start is lifted to the driver's floors, so the first point is already feasible for it.
    const Eigen::Vector3d sigma0(std::max(start.sa2, floors.fg), std::max(start.spe2, floors.fg),
                                 std::max(start.se2, floors.fe));
    MultiREMLFitState fit = run_multi_reml_dogleg_driver(eval, sigma0, "repeat1", settings);
    fit.label = "repeat1";
    // One failed score and AI evaluation marks the whole fit as failed, even if the driver
    // finished with a usable state.
    if (*failed_with_ai) fit.ok = false;
    return fit;
}

// Variances 3, 1 and 4 give (3 + 1) / 8 = 0.5.
double repeat1_repeatability_ratio(const Eigen::VectorXd& s) {
    return (s(0) + s(1)) / std::max(s(0) + s(1) + s(2), 1e-30);
}

double repeat1_maternal_env_ratio(const Eigen::VectorXd& s) { return s(1) / std::max(s(0) + s(1) + s(2), 1e-30); }

// The caller chooses the ratio column through the callback, which is called only for records with
// at least three variances; shorter ones print zeros.
void log_repeat1_trace(Logger& log, const MultiREMLFitState& fit,
                       const std::function<double(const Eigen::VectorXd&)>& ratio) {
    for (const auto& rec : fit.trace) {
        double a = 0.0, b = 0.0, c = 0.0, q = 0.0;
        if (rec.sigma.size() > 2) {
            a = rec.sigma(0);
            b = rec.sigma(1);
            c = rec.sigma(2);
            q = ratio(rec.sigma);
        }
        char dl[32];
        // The first iteration has no earlier likelihood to compare with, so it shows a dash.
        if (rec.iter == 1) std::snprintf(dl, sizeof dl, "-");
        else std::snprintf(dl, sizeof dl, "%.2e", rec.dLogL);
        char line[256];
        std::snprintf(line, sizeof line, "%6d %14.3f %11.4f %11.4f %11.4f %9.4f %11s %8.3f %11.2e %8d\n", rec.iter,
                      rec.logL, a, b, c, q, dl, rec.NRfrac, rec.score_norm, rec.active_count);
        log << line;
    }
}

}  // namespace quennix
