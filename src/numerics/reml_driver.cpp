/*
 * Maximises a REML log-likelihood over variance components by repeated Newton-type steps. Each
 * iteration evaluates the likelihood, score and AI matrix at the current sigma, decides which
 * components are held, solves for a Newton step on the free ones and passes this start, with a
 * trial function, to a step phase. The phase, a trust region or a line search, returns a point
 * that the driver records, adopts if accepted and checks against the stopping rules. The iteration
 * start is shared by reference with the trial function, so a phase must use it within its own
 * call.
 */
#include "numerics/reml_driver.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "numerics/reml_step_support.h"

namespace quennix {

namespace {

void put_held_on_floor(Eigen::VectorXd& sigma, const Eigen::VectorXi& held, const Eigen::VectorXd& floors) {
    // The second bound lets a held vector shorter than sigma, even an empty one, pass without
    // effect.
    for (Eigen::Index i = 0; i < sigma.size() && i < held.size(); ++i)
        if (held[i] != 0) sigma[i] = floors[i];
}

// Holds, besides the components whose score pushes them down, those at the
// threshold whose Newton step on the free system leaves through it (a positive
// score with a step below the floor), and solves again without them: a step
// scaled back to keep such a component feasible moves the others by almost
// nothing. Where the others are at their optimum given it, its step has the
// sign of its score, so a held component with an upward score is free again.
void hold_where_newton_leaves(const RemlEvaluation& E, const Eigen::VectorXd& sigma, double threshold,
                              RemlIterationStart& it, Eigen::MatrixXd& ai_free) {
    // A working copy, so E.score keeps its true values. Lowering a leaving component's entry to 0
    // or less marks it for the extraction below: at the threshold, a score of 0.3 with a step of
    // -0.1 becomes 0.
    Eigen::VectorXd pushed = E.score;
    // At most one round per component, ending early when nothing is left free or no further
    // component leaves.
    for (Eigen::Index round = 0; round < sigma.size() && !it.free.empty(); ++round) {
        Eigen::VectorXd delta;
        // On a failed solve the free system of the previous round stays in force.
        if (!solve_ridged_newton(ai_free, it.score_free, delta)) return;
        bool held_more = false;
        for (std::size_t j = 0; j < it.free.size(); ++j) {
            const int i = it.free[j];
            if (sigma[i] <= threshold && delta[static_cast<Eigen::Index>(j)] < 0.0) {
                pushed[i] = std::min(pushed[i], 0.0);
                held_more = true;
            }
        }
        if (!held_more) return;
        extract_free_system(E.ai, pushed, sigma, threshold, it.held, it.free, ai_free, it.score_free);
    }
}

// The free system of a policy's held set; false on a score or AI of the wrong size.
bool policy_free_system(const RemlEvaluation& E, const Eigen::VectorXi& held, RemlIterationStart& it,
                        Eigen::MatrixXd& ai_free) {
    const Eigen::Index m = E.score.size();
    // The sizes are checked before the indexing below, which relies on the held flags, score and
    // AI sharing one length.
    if (held.size() != m || E.ai.rows() != m || E.ai.cols() != m) return false;
    it.held = held;
    it.free.clear();
    for (Eigen::Index i = 0; i < m; ++i)
        if (held[i] == 0) it.free.push_back(static_cast<int>(i));
    const Eigen::Index f = static_cast<Eigen::Index>(it.free.size());
    // Keeps the rows and columns of the free components: held flags (0, 1, 0) give free = {0, 2}
    // and a 2 x 2 matrix of the entries at rows and columns 0 and 2.
    ai_free.resize(f, f);
    it.score_free.resize(f);
    for (Eigen::Index r = 0; r < f; ++r) {
        it.score_free[r] = E.score[it.free[r]];
        for (Eigen::Index c = 0; c < f; ++c) ai_free(r, c) = E.ai(it.free[r], it.free[c]);
    }
    return true;
}

}  // namespace

RemlEvaluation checked_reml_evaluation(const RemlEvaluator& evaluate, const Eigen::VectorXd& sigma, bool want_ai,
                                       int probes) {
    RemlEvaluation e = evaluate(sigma, want_ai, probes);
    if (!e.ok) return e;
    bool usable = std::isfinite(e.logL);
    // Score and AI are examined only when they were asked for; a trial evaluation is judged on its
    // log-likelihood alone.
    if (usable && want_ai) usable = e.score.allFinite() && e.ai.allFinite();
    if (!usable) {
        e.ok = false;
        // Minus infinity keeps a rejected evaluation from comparing as an improvement, even if a
        // caller looks at logL without ok.
        e.logL = -std::numeric_limits<double>::infinity();
    }
    return e;
}

RemlStepPhase make_trust_region_phase(const TrustRegionSettings& settings) {
    // The controller outlives the single step, so what it keeps carries over between iterations.
    // std::function copies its callable, and the shared pointer makes those copies use the same
    // controller; a phase reused for a second run continues with it too.
    const auto controller = std::make_shared<TrustRegionController>(settings);
    return [controller](const RemlIterationStart& it) {
        TrustRegionStart at{it.sigma, it.floors, it.E.logL, it.E.score, it.E.ai, it.newton, it.free, it.slack};
        // Points into the driver's settings rather than copying the function, which is enough
        // because the start is used only during this call.
        if (it.policy && it.policy->feasible_scale) at.feasible_scale = &it.policy->feasible_scale;
        const TrustRegionStep step = controller->step(at, it.trial);
        RemlStepOutcome out;
        out.accepted = step.accepted;
        out.sigma = step.sigma;
        out.logL = step.logL;
        out.trust_radius = step.radius;
        // A fallback step has no Newton fraction or rho to report, so those stay at their defaults
        // and the fraction is shown instead.
        if (step.accepted && !step.by_fallback) {
            out.nr_frac = step.newton_frac;
            out.rho = step.rho;
            out.shown_step = step.scaled_length;
        } else {
            out.shown_step = step.fraction;
        }
        return out;
    };
}

RemlStepPhase make_line_search_phase(const LineSearchSettings& settings, bool diagonal_fallback) {
    return [settings, diagonal_fallback](const RemlIterationStart& it) {
        RemlStepOutcome out;
        LineSearchResult ls =
            backtracking_line_search(it.sigma, it.newton, it.floors, it.E.logL, it.slack, settings, it.trial);
        out.label = "line_search";
        // The second search begins again from the same sigma and log-likelihood, with its own
        // preset in place of the phase's settings. Its result replaces the first one, so the
        // fractions below belong to whichever search ran last, and are 0 after a rejection.
        if (!ls.accepted && diagonal_fallback) {
            ls = backtracking_line_search(it.sigma, diagonal_step_direction(it.E.ai, it.E.score, it.free), it.floors,
                                          it.E.logL, it.slack, line_search_diagonal_fallback(), it.trial);
            out.label = ls.accepted ? "diag_fallback" : "line_search_rejected";
        } else if (!ls.accepted) {
            out.label = "line_search_rejected";
        }
        out.accepted = ls.accepted;
        out.sigma = ls.sigma;
        out.logL = ls.logL;
        out.nr_frac = ls.fraction;
        out.shown_step = ls.fraction;
        return out;
    };
}

RemlDriverState run_reml_driver(const RemlEvaluator& evaluate, const Eigen::VectorXd& sigma0, const std::string& label,
                                const RemlDriverSettings& s, const RemlStepPhase& phase, const RemlObserver& observer) {
    RemlDriverState state;
    state.label = label;
    state.sigma = sigma0;
    if (s.clamp_start) clamp_to_floors(state.sigma, s.floors);
    const Eigen::Index m = state.sigma.size();
    const Eigen::Index last = m - 1;
    const RemlStopRules& rules = s.stop;
    // The minimum wins over the limit: min_iterations = 5 with max_iter = 3 runs up to 5.
    const int n_iter = std::max(s.min_iterations, s.max_iter);
    double previous_row_logL = -std::numeric_limits<double>::infinity();
    for (int iter = 1; iter <= n_iter; ++iter) {
        state.iterations = iter;
        RemlIterationStart it;
        it.iter = iter;
        it.policy = &s.policy;
        if (s.policy.project) state.sigma = s.policy.project(state.sigma);
        // The probe count the evaluation reports is handed to this iteration's trials, so that
        // both sides of a comparison ask for the same number.
        it.E = checked_reml_evaluation(evaluate, state.sigma, true, 0);
        if (!it.E.ok) {
            // Each doubling uses up an iteration and leaves no trace row: a last component of 0.4
            // is retried at 0.8, then 1.6. Skipping the rest of the loop also skips the observer
            // and the stopping rules.
            if (s.on_failed_start == FailedEvaluation::DoubleLastComponent && m > 0) {
                state.sigma[last] = std::max(2.0 * state.sigma[last], s.floors[last]);
                continue;
            }
            break;
        }
        state.ok = true;
        state.logL = it.E.logL;
        state.score_norm = it.E.score.norm();
        Eigen::MatrixXd ai_free;
        // A policy that names its own held set replaces the threshold rule altogether.
        if (s.policy.held) {
            if (!policy_free_system(it.E, s.policy.held(state.sigma, it.E.score), it, ai_free)) break;
        } else if (!extract_free_system(it.E.ai, it.E.score, state.sigma, s.active_threshold, it.held, it.free,
                                        ai_free, it.score_free)) {
            break;
        }
        // Skipped when the evaluator supplied a full-length Newton step of its own.
        if (s.hold_when_newton_leaves && it.E.newton.size() != m)
            hold_where_newton_leaves(it.E, state.sigma, s.active_threshold, it, ai_free);
        // The phase works from this copy, which may be moved onto the floors, while state.sigma
        // stays the point that was evaluated and goes into the trace.
        it.sigma = state.sigma;
        it.floors = s.floors;
        const bool holding = s.hold_on_floor && it.held.sum() > 0;
        if (holding) put_held_on_floor(it.sigma, it.held, s.floors);
        // The evaluator's step covers the full set of components, so it is used only when none is
        // held; otherwise the reduced system is solved.
        if (it.E.newton.size() == m && static_cast<Eigen::Index>(it.free.size()) == m) {
            it.newton = it.E.newton;
        } else {
            // Held components keep a zero entry, so the step leaves them where they are.
            it.newton = Eigen::VectorXd::Zero(m);
            if (!it.free.empty()) {
                Eigen::VectorXd delta;
                solve_ridged_newton(ai_free, it.score_free, delta);
                it.newton = scatter_free(it.free, delta, m);
            }
        }
        // The added 1 keeps some allowance when logL is near 0. With relative_slack = 1e-8 and
        // logL = -999 the slack is 1e-5.
        it.slack = s.relative_slack * (std::fabs(it.E.logL) + 1.0);
        const int probes = it.E.probes_used;
        // Captures the iteration start by reference although it is stored inside it, so a copy of
        // the function kept beyond this iteration would dangle.
        it.trial = [&evaluate, probes, holding, &it, &s](const Eigen::VectorXd& sigma, double& logL) {
            // The point evaluated can differ from the one the phase proposed, and the phase is not
            // told. The same adjustments are therefore applied again to the accepted point before
            // it becomes the new sigma.
            Eigen::VectorXd at = s.policy.project ? s.policy.project(sigma) : sigma;
            if (holding) put_held_on_floor(at, it.held, s.floors);
            const RemlEvaluation T = checked_reml_evaluation(evaluate, at, false, probes);
            if (!T.ok) return false;
            logL = T.logL;
            return true;
        };

        RemlStepOutcome out = phase(it);
        if (holding && out.accepted) put_held_on_floor(out.sigma, it.held, s.floors);

        RemlIterationRecord rec;
        rec.iter = iter;
        rec.logL = it.E.logL;
        rec.sigma = state.sigma;
        // A phase may supply its own figure; otherwise an accepted step records its gain and a
        // rejected one 0.
        rec.dLogL = out.recorded_dLogL ? *out.recorded_dLogL : out.accepted ? out.logL - it.E.logL : 0.0;
        rec.NRfrac = out.nr_frac;
        rec.rho = out.rho;
        rec.trust_radius = out.trust_radius;
        rec.mc_logL_se = it.E.mc_logL_se;
        rec.mc_score_se_max = it.E.mc_score_se_max;
        rec.probes_used = it.E.probes_used;
        rec.score_norm = state.score_norm;
        rec.active_count = it.held.sum() + out.raised_to_floor;
        rec.accepted = out.accepted;
        rec.step_label = out.label;
        state.trace.push_back(std::move(rec));

        // Copied before the update because the test on sigma's movement compares both ends of the
        // step.
        const Eigen::VectorXd sigma_start = state.sigma;
        if (out.accepted) {
            state.sigma = s.policy.project ? s.policy.project(out.sigma) : out.sigma;
            state.logL = out.logL;
        }
        double change = 0.0;
        // From -1000 to -999.99 the change is 0.01 / 1000 = 1e-5. A rejected step counts as no
        // change, so it can pass the tolerance test below if the phase marked its outcome usable.
        if (rules.measure == LoglChange::RelativeWithinIteration) {
            change = out.accepted ? std::fabs(out.logL - it.E.logL) / (std::fabs(it.E.logL) + 1e-12) : 0.0;
        } else {
            // Compares with the previous row instead. The first row is compared with minus
            // infinity, so its change is infinite and cannot pass.
            const double row_logL = out.accepted ? out.logL : it.E.logL;
            change = std::fabs(row_logL - previous_row_logL);
            previous_row_logL = row_logL;
        }

        // The observer is asked before the built-in rules, and its verdict ends the loop without
        // consulting them.
        if (observer) {
            const RemlVerdict verdict = observer(RemlIterationReport{it, out, state.trace.back(), change});
            if (verdict == RemlVerdict::Converged) {
                state.converged = true;
                break;
            }
            if (verdict == RemlVerdict::Stop) break;
        }

        // Half of score times step is the gain a quadratic model predicts for a full Newton step:
        // a score of 2 and a step of 0.5 predict 0.5. A small change in logL after a much
        // shortened step is thus not mistaken for the optimum.
        double newton_gain = 0.0;
        for (std::size_t j = 0; j < it.free.size(); ++j)
            newton_gain += 0.5 * it.score_free[static_cast<Eigen::Index>(j)] * it.newton[it.free[j]];
        // Written so that NaN never passes.
        const bool near_optimum = rules.newton_gain_tol <= 0.0 || std::fabs(newton_gain) < rules.newton_gain_tol;
        const bool tested = iter >= rules.first_test;
        if (!out.accepted && rules.on_rejected == RejectedStep::StopConvergedIfScoreSmall) {
            // Before the first tested iteration a rejection is not final, and the loop moves on to
            // another evaluation.
            if (!tested) continue;
            // A point no step improves is a maximum only when the free score vanishes.
            state.converged = it.score_free.norm() < rules.score_tol;
            break;
        }
        if (tested && out.usable && change < rules.logl_tol && near_optimum) {
            state.converged = true;
            break;
        }
        // Placed after the change test, so a rejected step may still count as converged there;
        // here it ends the run without that flag.
        if (!out.accepted && rules.on_rejected == RejectedStep::StopAfterChangeTest) break;
        if (tested && out.accepted && rules.sigma_tol > 0.0 && iter >= rules.sigma_test_from) {
            // Movement relative to the size of the problem: with Vp = 1 and a starting norm of 1,
            // a move of 0.002 gives 0.001. The 1e-12 guards against a zero Vp.
            const double moved = (state.sigma - sigma_start).norm() / (std::max(1e-12, s.Vp) + sigma_start.norm());
            if (moved < rules.sigma_tol && near_optimum) {
                state.converged = true;
                break;
            }
        }
        // Reached only if no earlier rule left the iteration. Either a small change or a small
        // score suffices, and this score norm includes the held components.
        if (iter == n_iter && rules.last_iteration_logl_tol > 0.0)
            state.converged = change < rules.last_iteration_logl_tol || it.E.score.norm() < rules.score_tol;
    }
    if (s.final_evaluation) {
        // Reuses the last recorded probe count, or 0 when no start could be evaluated.
        const int probes = state.trace.empty() ? 0 : state.trace.back().probes_used;
        const Eigen::VectorXd at = s.policy.project ? s.policy.project(state.sigma) : state.sigma;
        const RemlEvaluation F = checked_reml_evaluation(evaluate, at, false, probes);
        // A failed final evaluation leaves the log-likelihood and ok flag from the loop in place;
        // a good one can set ok even if every start failed. The converged flag is not touched
        // either way.
        if (F.ok) {
            state.ok = true;
            state.logL = F.logL;
        }
    }
    return state;
}

}  // namespace quennix
