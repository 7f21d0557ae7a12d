/*
 * Estimates the six genetic and residual variances and covariances of two traits by REML on a
 * standardized copy of the data, then converts the results back. fit_bivariate_mme builds one
 * shared state and gives the driver three lambdas over it: one takes score and AI at the current
 * point, one searches for an accepted step, one records the iteration and judges convergence. The
 * driver sees only vectors; the point itself, its evaluation and the solver C belong to the state.
 * Trials move C away from the current point, so ensure_current_set_up has to run before anything
 * that needs C or Py there.
 */
#include "reml_bivariate/bivar_mme_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "mme/mme_uni_step.h"
#include "numerics/dogleg_step.h"
#include "numerics/reml_driver.h"
#include "numerics/reml_step_support.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// With a first fraction of 1, the twentieth try takes 2^-19 of the AI step, about 1.9e-6.
constexpr int BIVAR_HALVING_TRIES = 20;
// Each rejected trial quarters the radius, so twelve of them bring a radius of 1 down to about
// 6e-8.
constexpr int BIVAR_DOGLEG_TRIALS = 12;
constexpr double BIVAR_RELATIVE_LOGL_TOL = 1e-6;
constexpr int BIVAR_SMALL_CHANGES_TO_CONVERGE = 3;

// Each trait divided by its standard deviation: parameter k of the fit times
// scale(k) is parameter k in the traits' units.
struct BivarMMEUnits {
    double s1 = 1.0, s2 = 1.0;
    // Same order as params2_vector: the two genetic variances, their covariance, then the two
    // residual variances and theirs. Variances scale by s squared, covariances by s1 * s2.
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(6);
    double logL_shift = 0.0;  // fit logL + shift = logL in the traits' units
};

// Standard deviation used as a divisor. A zero, negative, NaN or infinite variance gives 1, which
// leaves that trait unscaled instead of spreading NaN or infinity through y.
double spread_of(double variance) {
    const double s = std::sqrt(variance);
    return std::isfinite(s) && s > 0.0 ? s : 1.0;
}

// Columns of trait 1: those trait-1 records use (the loader puts them first).
std::int64_t trait1_columns(const DataPack2& pack) {
    std::int64_t p1 = 0;
    // Takes the highest column any trait-1 row uses, plus one: columns 0 to 3 give 4. Without
    // trait-1 entries the result is 0 and every column counts as trait 2's.
    for (std::int32_t r = 0; r < pack.nobs; ++r)
        if (pack.rec_trait[static_cast<std::size_t>(r)] == 0)
            for (SpMatRow::InnerIterator it(pack.X, r); it; ++it) p1 = std::max<std::int64_t>(p1, it.col() + 1);
    return p1;
}

BivarMMEUnits bivar_mme_units(const DataPack2& pack) {
    BivarMMEUnits u;
    u.s1 = spread_of(pack.var_y1);
    u.s2 = spread_of(pack.var_y2);
    u.scale << u.s1 * u.s1, u.s2 * u.s2, u.s1 * u.s2, u.s1 * u.s1, u.s2 * u.s2, u.s1 * u.s2;
    // log L(y) = log L(D^-1 y) - log|D| + log of the design's column scales:
    // each trait loses (records - columns) log s_t.
    const std::int64_t p1 = trait1_columns(pack), p2 = pack.p - p1;
    // With 100 trait-1 records, 4 trait-1 columns and s1 = 2, trait 1 contributes -96 * log 2,
    // about -66.5. The shift does not depend on the parameters, so differences in log-likelihood
    // are the same in both units.
    u.logL_shift = -static_cast<double>(pack.n_trait1 - p1) * std::log(u.s1) -
                   static_cast<double>(pack.n_trait2 - p2) * std::log(u.s2);
    return u;
}

// Works on a copy, so the caller's pack keeps its units. The variances must be divided along with
// y, because the start values and the positive-definite floor are taken from them; rp_raw needs no
// change, since a correlation has no units.
DataPack2 scaled_pack(const DataPack2& pack, const BivarMMEUnits& u) {
    DataPack2 out = pack;
    for (std::int32_t r = 0; r < out.nobs; ++r) out.y(r) /= pack.rec_trait[static_cast<std::size_t>(r)] == 0 ? u.s1 : u.s2;
    out.var_y1 = pack.var_y1 / (u.s1 * u.s1);
    out.var_y2 = pack.var_y2 / (u.s2 * u.s2);
    return out;
}

Params2 to_units(const Params2& q, const BivarMMEUnits& u) {
    Params2 out = params2_from_vector(params2_vector(q).cwiseProduct(u.scale));
    // params2_from_vector sees only the six numbers, so the flag of the fitted point is carried
    // over by hand.
    out.ok = q.ok;
    return out;
}

// The state the evaluation, the step phase and the observer share: the current
// point with its evaluation (Py included), where C stays set up between them.
struct BivarMMEState {
    // Refers to the scaled pack, which must outlive this state.
    const DataPack2& pack;
    const SpMat& Ainv;
    SparseInverseSolver& Asolver;
    CSolver& C;
    const BivarMMEFitSettings& settings;
    Logger& log;
    // current and current_eval describe the same point and change together in accept; a step phase
    // that finds nothing leaves both alone.
    Params2 current;
    EvalRes2 current_eval;
    int iter = 1;          // the iteration whose score/AI was taken last
    double radius = -1.0;  // the dogleg's trust radius; -1 unset
    // Accepted iterations in a row whose relative change was below the tolerance; one larger
    // change sets it back to 0.
    int small_changes = 0;
    BivarHutchScoreDiag diag;
    // Set when an iteration cannot start; fit_bivariate_mme throws it after the driver has
    // returned.
    std::string failure;
    std::vector<BivariateMMEIterRecord> records;

    BivarMMEState(const DataPack2& p, const SpMat& A, SparseInverseSolver& As, CSolver& c,
                  const BivarMMEFitSettings& s, Logger& l)
        : pack(p), Ainv(A), Asolver(As), C(c), settings(s), log(l) {}

    Params2 enforced(const Eigen::VectorXd& theta) const {
        return enforce_pd_params2(params2_from_vector(theta), pack.var_y1, pack.var_y2, PARAMS2_REL_FLOOR);
    }
    // The current point with Py, C set up there (an extra set-up only after a
    // rejected iteration left C at a trial point).
    bool ensure_current_set_up() {
        // Reuse needs both halves: C set up at exactly this point, and an evaluation that holds a
        // full-length Py.
        if (C.set_up_at(params2_point(current)) && current_eval.ok && current_eval.Py.size() == pack.nobs) return true;
        current_eval = eval_reml_bi(Ainv, pack, current, C, true);
        return current_eval.ok;
    }
    // Takes a trial that evaluated without Py as the new point: Py from the
    // set-up the evaluation left, so an accepted trial is never set up twice.
    bool accept(const Params2& trial, EvalRes2&& e) {
        // If this fails, the current point stays as it was while C remains at the trial, so the
        // next ensure_current_set_up evaluates the current point again.
        if (!apply_P_to_y_bi(pack, trial, C, e.Py)) return false;
        current = trial;
        current_eval = std::move(e);
        return true;
    }
};

// Produces score, AI and the full AI step at the state's current point. Each way out without
// success leaves E.ok unset and a text in st.failure.
RemlEvaluation bivar_start_of_iteration(BivarMMEState& st) {
    RemlEvaluation E;
    // Counted before anything can fail, so the failure text names the iteration being tried; the
    // first call is iteration 2.
    const int k = ++st.iter;
    if (!st.ensure_current_set_up()) {
        st.failure = "Score/AI failed at iter " + std::to_string(k);
        return E;
    }
    Eigen::VectorXd score, delta;
    Eigen::MatrixXd AI;
    const auto attempt = [&] {
        // Cleared on each attempt, so a retry does not report figures from the failed one.
        st.diag = BivarHutchScoreDiag{};
        return compute_score_AI_bi_dispatch(st.settings.trace_mode, st.Asolver, st.Ainv, st.pack, st.current, st.C,
                                            st.current_eval.Py, st.settings.hutch_probes, score, AI, &st.diag) &&
               score.allFinite() && AI.allFinite();
    };
    bool ok = attempt();
    if (!ok && st.C.backend == MME_BACKEND_PCG) {
        // Both caps are raised because the score/AI uses both solvers and its result does not tell
        // which one ran out of iterations.
        const int old_a = st.Asolver.pcg_maxit, old_c = st.C.pcg_maxit;
        st.Asolver.pcg_maxit = raised_pcg_cap(old_a);
        st.C.pcg_maxit = raised_pcg_cap(old_c);
        st.log << "⚠️  Bivariate score/AI PCG solve failed at iter " << k
               << "; retrying with higher PCG iteration budget (Ainv " << old_a << " -> " << st.Asolver.pcg_maxit
               << ", MME " << old_c << " -> " << st.C.pcg_maxit << ").\n";
        ok = st.ensure_current_set_up() && attempt();
    }
    if (!ok) {
        log_sparse_pcg_diagnostics(st.log,
                                   "Bivariate score/AI failed after retry; this is a linear-solver failure, not "
                                   "necessarily a variance-update failure.",
                                   st.Asolver, st.C);
        st.failure = "Score/AI failed at iter " + std::to_string(k);
        return E;
    }
    if (!solve_delta(AI, score, delta)) {
        st.failure = "Solve delta failed at iter " + std::to_string(k);
        return E;
    }
    E.ok = true;
    E.logL = st.current_eval.logL;
    E.score = score;
    E.ai = AI;
    E.newton = delta;
    E.probes_used = st.diag.probes_used;
    E.mc_score_se_max = st.diag.mc_score_se_max;
    return E;
}

// AI direction, its fraction halved until a trial is at least as likely.
RemlStepOutcome bivar_halving_step(BivarMMEState& st, const RemlIterationStart& it) {
    RemlStepOutcome out;
    out.trust_radius = st.radius;
    // Trials are compared with the log-likelihood at the iteration's start, which accept replaces
    // only when the search is over.
    const double logL0 = st.current_eval.logL;
    const Eigen::VectorXd theta = params2_vector(st.current);
    double s = st.settings.step0;
    for (int t = 0; t < BIVAR_HALVING_TRIES; ++t, s *= 0.5) {
        const Params2 trial = st.enforced(theta + s * it.newton);
        if (!trial.ok) continue;
        // Evaluated without Py, which a rejected trial never needs; accept adds it for the one
        // that is kept.
        EvalRes2 e = eval_reml_bi(st.Ainv, st.pack, trial, st.C, false);
        // Written as a negated >= so that a NaN log-likelihood is rejected as well. An equal
        // log-likelihood is accepted.
        if (!e.ok || !(e.logL >= logL0)) continue;
        const double logL = e.logL;
        if (!st.accept(trial, std::move(e))) continue;
        out.accepted = true;
        out.sigma = params2_vector(trial);
        out.logL = logL;
        out.nr_frac = s;
        out.shown_step = s * it.newton.norm();
        out.label = "ai_halving";
        return out;
    }
    out.usable = false;
    return out;
}

// The trust-region dogleg on the AI model, in the AI-diagonal metric.
RemlStepOutcome bivar_dogleg_step(BivarMMEState& st, const RemlIterationStart& it) {
    RemlStepOutcome out;
    const Eigen::MatrixXd& AI = it.E.ai;
    const Eigen::VectorXd& score = it.E.score;
    const Eigen::VectorXd d = ai_diagonal_scale(AI);
    // The first radius is at least as long as the full AI step, so the radius does not shorten the
    // first trial. Later iterations start from the radius the previous one left.
    if (st.radius <= 0.0) st.radius = std::max(scaled_step_norm(d, it.newton), 1.0);
    const double logL0 = st.current_eval.logL;
    const Eigen::VectorXd theta = params2_vector(st.current);
    for (int t = 0; t < BIVAR_DOGLEG_TRIALS; ++t) {
        const DoglegStep step = compute_dogleg_step(AI, score, st.radius);
        if (!step.ok) break;
        Eigen::VectorXd p = step.step;
        double z = step.scaled_norm;
        // Fraction of the step that keeps the parameters feasible. Below 1 the step is shortened,
        // and its length z must be measured again because the radius update uses it.
        const double s = bivar_params2_feasible_step_scale(st.current, p, st.pack.var_y1, st.pack.var_y2,
                                                           PARAMS2_REL_FLOOR);
        if (s > 0.0) {
            if (s < 1.0) {
                p *= s;
                z = scaled_step_norm(d, p);
            }
            // Gain the quadratic model promises for the step as shortened. If it promises 0.5 and
            // the log-likelihood rises by 0.4, rho is 0.8: the step is accepted and the radius
            // stays.
            const double pred = score.dot(p) - 0.5 * p.dot(AI * p);
            const Params2 trial = pred > 1e-12 ? st.enforced(theta + p) : Params2{};
            if (trial.ok) {
                EvalRes2 e = eval_reml_bi(st.Ainv, st.pack, trial, st.C, false);
                const double rho = e.ok ? (e.logL - logL0) / pred : std::numeric_limits<double>::quiet_NaN();
                // Read before accept moves e away.
                const double logL = e.logL;
                if (e.ok && rho > 1e-4 && st.accept(trial, std::move(e))) {
                    out.accepted = true;
                    out.sigma = params2_vector(trial);
                    out.logL = logL;
                    out.rho = rho;
                    out.shown_step = std::max(1e-12, z);
                    out.label = "dogleg";
                    // Only a nearly exact prediction widens the region: with radius 2, z = 1.5 and
                    // rho = 0.995 it becomes 4.5. It never shrinks on an accepted step.
                    if (rho > 0.99) st.radius = std::max(st.radius, 3.0 * std::max(1e-12, z));
                    out.trust_radius = st.radius;
                    return out;
                }
            }
        }
        // Reached after any rejected trial, including an infeasible one. A radius of 4 becomes 1,
        // then 0.25, and it never falls below 1e-12.
        const double r = std::max(st.radius, z);
        st.radius = r > 4e-12 ? 0.25 * r : 1e-12;
    }
    out.trust_radius = st.radius;
    out.usable = false;
    return out;
}

std::string bivar_iteration_row(const BivariateMMEIterRecord& r) {
    char line[512];
    // The temporary strings behind the c_str() pointers live until this call ends. A rejected
    // iteration prints NA for rho.
    std::snprintf(line, sizeof line, "%6d %14s %14s %14s %11s %8d %14s %12s %18s\n", r.iter,
                  formatResultNumber(r.logL).c_str(), formatResultNumber(r.dLogL).c_str(),
                  formatResultNumber(r.score_norm).c_str(), formatResultNumber(r.mc_score_se_max).c_str(),
                  r.probes_used, formatResultNumber(r.step_norm).c_str(),
                  r.accepted ? formatResultNumber(r.rho).c_str() : "NA", r.accepted_reason.c_str());
    return line;
}

}  // namespace

// Names the requested method, not the step rule that runs: line-search, multi-try and gcta-ai also
// go through bivar_halving_step.
std::string bivar_mme_step_name(StepMethod method) {
    switch (method) {
        case STEP_LINE_SEARCH: return "line-search";
        case STEP_DOGLEG: return "dogleg";
        case STEP_MULTI_TRY: return "multi-try";
        case STEP_GCTA_AI: return "gcta-ai";
        default: return "ai-halving";
    }
}

std::string bivar_mme_trace_text(TraceMode mode) {
    switch (mode) {
        case TRACE_HUTCH: return "Hutchinson";
        case TRACE_FDIFF: return "finite-difference score";
        default: return "exact MME trace";
    }
}

Params2 bivar_mme_start_values(const DataPack2& pack) {
    const double r = pack.rp_raw;
    // NaN is tested first because std::clamp would hand it back unchanged.
    const double r0 = std::isnan(r) ? 0.8 : std::clamp(r, -0.8, 0.8);
    Params2 q;
    // Splits each variance 30/70 between genetic and residual parts. With both variances 1 and r0
    // = 0.5, the genetic covariance is 0.8 * 0.5 * 0.3 = 0.12 and the residual one 0.5 * 0.7 =
    // 0.35. The implied correlations stay within 0.64 and 0.8, so the start is away from the
    // boundary.
    q.sa1 = 0.3 * pack.var_y1;
    q.sa2 = 0.3 * pack.var_y2;
    q.sa12 = 0.8 * r0 * std::sqrt(std::max(q.sa1 * q.sa2, 1e-30));
    q.se1 = 0.7 * pack.var_y1;
    q.se2 = 0.7 * pack.var_y2;
    q.se12 = r0 * std::sqrt(std::max(q.se1 * q.se2, 1e-30));
    return enforce_pd_params2(q, pack.var_y1, pack.var_y2, PARAMS2_REL_FLOOR);
}

BivarMMEFitResult fit_bivariate_mme(const DataPack2& data, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                    CSolver& C, const BivarMMEFitSettings& settings, Logger& log) {
    const BivarMMEUnits units = bivar_mme_units(data);
    const DataPack2 pack = scaled_pack(data, units);
    BivarMMEState st(pack, Ainv, Asolver, C, settings, log);
    // Whatever ends the fit, C must not be left referring to the scaled copy.
    struct Release {
        CSolver& C;
        bool spend_before;
        ~Release() {
            // release is declared after pack and st, so it is destroyed before them, on a throw
            // too: C drops its callbacks while the data they may use still exists.
            C.ok = false;
            C.setup_point.clear();
            C.C_matvec = nullptr;
            C.assemble_C = nullptr;
            C.inverse_may_spend_factor = spend_before;
        }
    } release{C, C.inverse_may_spend_factor};
    // Every step sets C up anew, so the exact traces may use up its factor.
    C.inverse_may_spend_factor = true;

    st.current = bivar_mme_start_values(pack);
    if (!st.current.ok) throw NumericalFailure("Bad init params.");
    st.current_eval = eval_reml_bi(Ainv, pack, st.current, C, true);
    if (!st.current_eval.ok) throw NumericalFailure("Initial eval failed.");
    if (C.backend == MME_BACKEND_PCG && !C.preconditioner.empty())
        log << "PCG preconditioner: " << C.preconditioner << "\n";

    log << "\n" << right_aligned("Iter", 6) << right_aligned("LogL", 14) << right_aligned("dLogL", 14)
        << right_aligned("score", 14) << right_aligned("mcSE", 11) << right_aligned("m", 8)
        << right_aligned("step", 14) << right_aligned("rho", 12) << right_aligned("accepted", 18) << "\n"
        << std::string(105, '-') << "\n";

    const bool dogleg = settings.step_method == STEP_DOGLEG;
    const std::string mode_text = bivar_mme_trace_text(settings.trace_mode);
    const std::string method_text = bivar_mme_step_name(settings.step_method);
    // With want_ai the sigma argument is ignored and the state's current point is used; the two
    // agree because an accepted step returns the vector of the point that accept stored.
    const RemlEvaluator evaluate = [&st](const Eigen::VectorXd& sigma, bool want_ai, int) {
        if (want_ai) return bivar_start_of_iteration(st);
        RemlEvaluation E;
        const EvalRes2 e = eval_reml_bi(st.Ainv, st.pack, st.enforced(sigma), st.C, false);
        E.ok = e.ok;
        E.logL = e.logL;
        return E;
    };
    const RemlStepPhase phase = [&st, dogleg](const RemlIterationStart& it) {
        return dogleg ? bivar_dogleg_step(st, it) : bivar_halving_step(st, it);
    };
    const RemlObserver observer = [&](const RemlIterationReport& r) {
        BivariateMMEIterRecord rec;
        rec.iter = st.iter;
        rec.accepted = r.outcome.accepted;
        // Only the reported log-likelihood gets the shift; in dLogL it would cancel.
        rec.logL = (rec.accepted ? r.outcome.logL : r.start.E.logL) + units.logL_shift;
        rec.dLogL = rec.accepted ? r.outcome.logL - r.start.E.logL : 0.0;
        rec.score_norm = r.start.E.score.norm();
        rec.step_norm = rec.accepted ? r.outcome.shown_step : 0.0;
        rec.rho = rec.accepted ? r.outcome.rho : std::numeric_limits<double>::quiet_NaN();
        rec.trust_radius = st.radius;
        rec.mc_score_se_max = r.start.E.mc_score_se_max;
        rec.probes_used = r.start.E.probes_used;
        rec.accepted_reason = rec.accepted ? r.outcome.label : "rejected";
        rec.trace_mode_effective = mode_text;
        rec.step_method = method_text;
        log << bivar_iteration_row(rec);
        st.records.push_back(rec);
        // A rejected step at iteration 2, the first one, lets the fit go on; a rejection at any
        // later iteration ends it unconverged.
        if (!rec.accepted) return rec.iter == 2 ? RemlVerdict::FollowRules : RemlVerdict::Stop;
        // r.change is |new - old| / (|old| + 1e-12) of the fit's log-likelihood.
        st.small_changes = r.change < BIVAR_RELATIVE_LOGL_TOL ? st.small_changes + 1 : 0;
        // Three small changes need iterations 2, 3 and 4, so iteration 4 is the earliest that can
        // converge.
        if (rec.iter >= 3 && st.small_changes >= BIVAR_SMALL_CHANGES_TO_CONVERGE) {
            log << "\n✓ Converged at iteration " << rec.iter << " (relative LL change < "
                << number_text(BIVAR_RELATIVE_LOGL_TOL) << ")\n";
            return RemlVerdict::Converged;
        }
        return RemlVerdict::FollowRules;
    };

    RemlDriverSettings s;
    // The driver's iteration i is iteration i + 1 here (the start is iteration 1).
    s.max_iter = std::max(settings.max_iter, 3) - 1;
    s.min_iterations = 2;
    // No lower bounds in the driver: covariances may be negative, and st.enforced already keeps
    // each trial positive definite.
    s.floors = Eigen::VectorXd::Constant(6, -std::numeric_limits<double>::infinity());
    s.clamp_start = false;
    s.on_failed_start = FailedEvaluation::Stop;
    s.stop.first_test = std::numeric_limits<int>::max();  // the observer applies the rules
    s.stop.logl_tol = 0.0;
    s.stop.on_rejected = RejectedStep::Continue;
    s.stop.measure = LoglChange::RelativeWithinIteration;
    // The fit takes its own AI at the final point further down.
    s.final_evaluation = false;
    const RemlDriverState state = run_reml_driver(evaluate, params2_vector(st.current), "bivariate MME", s, phase,
                                                  observer);
    // Thrown only here, so a failed start of an iteration first lets the driver finish its loop.
    if (!st.failure.empty()) throw NumericalFailure(st.failure);

    BivarMMEFitResult result;
    result.converged = state.converged;
    result.iterations = st.iter;
    if (result.converged) result.reason = "relative log-likelihood convergence";
    else log << "\n⚠️  REML did not satisfy convergence criteria after " << st.iter << " iterations.\n";
    if (!st.records.empty()) {
        result.probes_used = st.records.back().probes_used;
        result.mc_score_se_max = st.records.back().mc_score_se_max;
    }
    result.records = std::move(st.records);

    // The AI at the final point, for the standard errors (no retry: a failure
    // leaves them missing).
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    BivarHutchScoreDiag diag;
    // A last rejected iteration leaves C at a trial point, so C is brought back to the accepted
    // point first. At least 5 probes are used here, whatever the setting.
    if (st.ensure_current_set_up() &&
        compute_score_AI_bi_dispatch(settings.trace_mode, Asolver, Ainv, pack, st.current, C, st.current_eval.Py,
                                     std::max(5, settings.hutch_probes), score, AI, &diag)) {
        const SEPack2 se = compute_SE_from_AI_bi(AI, st.current);
        if (se.ok) {
            result.se = se;
            // Only the six parameter errors are rescaled; the errors of heritabilities and
            // correlations have no units, since the scales cancel in those ratios.
            for (int k = 0; k < 6; ++k) result.se.se[static_cast<std::size_t>(k)] *= units.scale(k);
        }
    }
    result.params = to_units(st.current, units);
    result.logL = st.current_eval.logL + units.logL_shift;
    return result;
}

}  // namespace quennix
