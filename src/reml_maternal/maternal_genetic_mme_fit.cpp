/*
 * Fits a direct variance, a maternal variance, their covariance and a residual variance by REML
 * with a trust-region driver. A start can first be chosen by scoring a grid of correlations. The
 * driver then asks an evaluator for logL and, when a step needs them, the score and AI matrix,
 * while policy hooks keep each point inside the correlation bound. Its trace can be printed
 * afterwards as table rows. Sigma vectors are ordered sa2, sm2, sam, se2 throughout, and the
 * index-based code below relies on that order.
 */
#include "reml_maternal/maternal_genetic_mme_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "reml_maternal/repeat_mme_fit.h"
#include "reml_maternal/score_ai_retry.h"
#include "reml_multi/step_drivers.h"

namespace quennix {

namespace {

// The covariance's bound and the tolerance of "at the bound".
double mg_sam_bound(double sa2, double sm2) { return 0.999 * std::sqrt(std::max(sa2 * sm2, 1e-30)); }

}  // namespace

// Gets logL from the mixed-model solve first and computes the score and AI only when want_ai is
// set, so trial points that need just logL stay cheap. Without want_ai, score and ai keep their
// default state and must not be read.
MultiREMLEvalCommon eval_maternal_genetic_corr_as_multi_common(TraceMode mode, const SpMat& Ainv,
                                                               SparseInverseSolver& ainv_solver,
                                                               const DataPackRepeat1& pack,
                                                               const MaternalGeneticCovarianceParams& params,
                                                               CSolver& solver, int probes, double rel_floor,
                                                               Logger& logger, bool want_ai) {
    MultiREMLEvalCommon out;
    const EvalResMaternalGeneticCorr e = eval_reml_maternal_genetic_corr(Ainv, pack, params, solver, want_ai);
    if (!e.ok) return out;
    out.ok = true;
    out.logL = e.logL;
    if (!want_ai) return out;
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    // Wrapped as a callable so the retry helper can run it again. Py comes from the evaluation
    // above and is reused by each attempt; at least 5 probes are used even if fewer are requested.
    const auto attempt = [&] {
        return compute_score_AI_maternal_genetic_corr_dispatch(mode, Ainv, ainv_solver, pack, params, solver, e.Py,
                                                               std::max(5, probes), rel_floor, score, AI);
    };
    // logL is already stored here, but a point without score and AI is no use to a caller that
    // asked for them, so ok is withdrawn.
    if (!score_ai_with_pcg_retry(ainv_solver, solver, logger, "Maternal-genetic", attempt)) {
        out.ok = false;
        return out;
    }
    out.score = std::move(score);
    out.ai = std::move(AI);
    return out;
}

MultiREMLFitState run_maternal_genetic_corr_reml_dogleg(TraceMode mode, const SpMat& Ainv,
                                                        SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                                                        const MaternalGeneticCovarianceParams& start, CSolver& solver,
                                                        int max_iter, int probes, double t_act, Logger& logger,
                                                        const MaternalGeneticCorrEvaluate& evaluate) {
    const double Vy = pack.var_y;
    const Repeat1Floors floors = repeat1_driver_floors(Vy);
    // A vector shorter than four entries is replaced by zeros before the positive-definite
    // enforcement, which avoids reading past its end.
    const auto project = [Vy](const Eigen::VectorXd& sigma) {
        Eigen::VectorXd s = Eigen::VectorXd::Zero(4);
        if (sigma.size() >= 4) s = sigma.head(4);
        return maternal_genetic_sigma(enforce_pd_params_maternal_genetic_covariance(
            maternal_genetic_params(s), MATERNAL_GENETIC_CORR_FLOOR_FRACTION, Vy));
    };
    // Set by a failed evaluation that wanted the AI and never cleared, so one such failure marks
    // the whole fit as failed at the end, whatever the driver reports. Failures of logL-only
    // evaluations do not count.
    auto failed_with_ai = std::make_shared<bool>(false);
    const MultiREMLEvalFn eval = [&, failed_with_ai](const Eigen::VectorXd& sigma, bool want_ai, int) {
        const MaternalGeneticCovarianceParams p = maternal_genetic_params(sigma);
        // A caller's evaluate replaces the built-in route entirely; solver, probes and the inverse
        // solver are then not used by this lambda.
        MultiREMLEvalCommon r =
            evaluate ? evaluate(p, want_ai)
                     : eval_maternal_genetic_corr_as_multi_common(mode, Ainv, ainv_solver, pack, p, solver, probes,
                                                                  MATERNAL_GENETIC_CORR_FLOOR_FRACTION, logger,
                                                                  want_ai);
        if (want_ai && !r.ok) *failed_with_ai = true;
        return r;
    };
    MultiREMLDriverSettings multi;
    multi.K = 3;
    multi.max_iter = max_iter;
    multi.Vp = std::max(Vy, 1e-12);
    multi.genetic_floor = floors.fg;
    multi.residual_floor = floors.fe;
    multi.active_threshold = t_act;
    RemlDriverSettings settings = multi_reml_driver_settings(multi);
    // The covariance has no floor: its feasible set is the correlation bound.
    settings.floors = Eigen::Vector4d(floors.fg, floors.fg, -std::numeric_limits<double>::infinity(), floors.fe);
    settings.clamp_start = false;
    settings.policy.project = project;
    // Marks parameters resting on a bound with the score not pointing back inside. A variance is
    // held at or below t_act when its score is not positive. The covariance is held near its
    // bound: with sa2 = 4, sm2 = 1 and a small t_act, the bound is 1.998 and the tolerance about
    // 2e-5, so sam = 1.99799 is held if its score is at least 0.
    settings.policy.held = [t_act](const Eigen::VectorXd& s, const Eigen::VectorXd& g) {
        Eigen::VectorXi held = Eigen::VectorXi::Zero(4);
        if (s.size() < 4 || g.size() < 4) return held;
        for (int i : {0, 1, 3}) held[i] = s[i] <= t_act && g[i] <= 0.0;
        const double b = mg_sam_bound(s[0], s[1]);
        const double scale = std::max(b, t_act);
        // The two branches meet at a scale of 1e-5, where the relative tolerance equals 1e-10;
        // below that it stays at 1e-10 instead of shrinking towards zero.
        const double tol = scale > 9.999999999999999e-06 ? 1e-5 * scale : 1e-10;
        // A covariance of exactly zero counts as outward, which matters only when the bound itself
        // has shrunk to within the tolerance, as when a variance is zero.
        const bool outward = s[2] > 0.0 ? g[2] >= 0.0 : s[2] < 0.0 ? g[2] <= 0.0 : true;
        held[2] = b - std::abs(s[2]) <= tol && outward;
        return held;
    };
    settings.policy.feasible_scale = [floors](const Eigen::VectorXd& s, const Eigen::VectorXd& step) {
        return maternal_genetic_corr_feasible_step_scale(maternal_genetic_params(s), step, floors.fg, floors.fe);
    };
    TrustRegionSettings tr = trust_region_uncapped_with_diagonal_fallback();
    // The fallback: the feasible share of score_i / AI_ii, halved up to 10 times
    // until logL does not fall (its points projected like every other).
    tr.fallback_search = LineSearchSettings{};
    tr.fallback_search.fractions = 10;
    // A rejected step from iteration 3 on is converged only with a small score.
    const RemlObserver observer = [](const RemlIterationReport& r) {
        // The score tested is that of the point the rejected step started from. From iteration 3 a
        // rejection ends the run either way: a norm of 5e-4 gives Converged, 0.02 gives Stop.
        if (r.outcome.accepted || r.start.iter < 3) return RemlVerdict::FollowRules;
        return r.start.E.score.norm() < 1e-3 ? RemlVerdict::Converged : RemlVerdict::Stop;
    };
    const Eigen::VectorXd sigma0 = maternal_genetic_sigma(start);
    MultiREMLFitState fit =
        run_reml_driver(eval, sigma0, "maternal_genetic_corr", settings, make_trust_region_phase(tr), observer);
    fit.label = "maternal_genetic_corr";
    if (*failed_with_ai) fit.ok = false;
    return fit;
}

// Tries five correlations while starting from the same variances each time. With sa2 = 4 and sm2 =
// 1 the covariances tried are 0, 0.5, -0.5, 1 and -1, before enforcement. If no candidate yields a
// usable logL, the given start comes back unchanged.
MaternalGeneticCovarianceParams pick_maternal_genetic_corr_start(const MaternalGeneticCovarianceParams& start,
                                                                 double var_y, const MaternalGeneticCorrLogL& logL) {
    MaternalGeneticCovarianceParams best = start;
    double best_logL = -std::numeric_limits<double>::infinity();
    for (double r : {0.0, 0.25, -0.25, 0.5, -0.5}) {
        MaternalGeneticCovarianceParams candidate = start;
        candidate.sam = r * std::sqrt(std::max(start.sa2 * start.sm2, 1e-30));
        // Enforced before scoring, so the point returned is exactly the one whose logL won.
        candidate = enforce_pd_params_maternal_genetic_covariance(candidate, MATERNAL_GENETIC_CORR_FLOOR_FRACTION, var_y);
        double value = 0.0;
        // Strictly larger: a tie keeps the earlier grid value, NaN never wins.
        if (logL(candidate, value) && value > best_logL) {
            best = candidate;
            best_logL = value;
        }
    }
    return best;
}

void log_maternal_genetic_corr_trace(Logger& logger, const MultiREMLFitState& state,
                                     const std::function<double(const MaternalGeneticCovarianceParams&)>& r_am_of) {
    for (const auto& rec : state.trace) {
        // A record with fewer than four sigma entries prints zeros for its parameters instead of
        // reading past the vector.
        double sa2 = 0.0, sm2 = 0.0, sam = 0.0, se2 = 0.0, r_am = 0.0;
        if (rec.sigma.size() >= 4) {
            sa2 = rec.sigma(0);
            sm2 = rec.sigma(1);
            sam = rec.sigma(2);
            se2 = rec.sigma(3);
            r_am = r_am_of(maternal_genetic_params(rec.sigma.head(4)));
        }
        char dl[32];
        // The first iteration has no earlier logL to compare with, so its change is shown as a
        // dash.
        if (rec.iter == 1) std::snprintf(dl, sizeof dl, "-");
        else std::snprintf(dl, sizeof dl, "%.2e", rec.dLogL);
        char line[256];
        std::snprintf(line, sizeof line, "%6d %14.3f %11.4f %11.4f %11.4f %11.4f %10.4f %11s %8.3f %11.2e %8d\n",
                      rec.iter, rec.logL, sa2, sm2, sam, se2, r_am, dl, rec.NRfrac, rec.score_norm, rec.active_count);
        logger << line;
    }
}

}  // namespace quennix
