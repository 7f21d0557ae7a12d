/*
 * Sets up the shared REML driver for K kernels plus a residual and runs it with one of three step
 * phases. A caller's settings are translated into driver settings, and run_in_kernel_units wraps
 * the evaluator so that the driver works on rescaled parameters while callers get sigma and the
 * trace back in their own units. The dogleg and the line search rely on the driver's stop rules.
 * The damped update switches change tests off and decides through DampedAiRule, whose step leaves
 * the figures that its verdict reads.
 */
#include "reml_multi/step_drivers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace quennix {

const char* const MULTI_REML_HE_START_LABEL = "OLS-residual HE";

namespace {

constexpr int MIN_ITERATIONS = 3;
constexpr double REL_LOGL_TOL = 1e-6;
constexpr double REL_LOGL_TOL_LAST = 1e-5;
constexpr double REL_SIGMA_TOL = 1e-7;
constexpr int SIGMA_TEST_FROM = 5;
constexpr double SCORE_TOL = 1e-3;
constexpr double SLACK_FACTOR = 1e-4;

// K + 1 entries in the driver's order: the kernels first and the residual at index K.
Eigen::VectorXd component_floors(const MultiREMLDriverSettings& s) {
    Eigen::VectorXd floors = Eigen::VectorXd::Constant(s.K + 1, s.genetic_floor);
    floors[s.K] = s.residual_floor;
    return floors;
}

// Damped-AI constants.
constexpr double DAMPING = 0.316;
constexpr double DAMPED_FLOOR_FACTOR = 1e-6;
constexpr double DAMPED_REL_LOGL_TOL = 1e-4;
constexpr double DAMPED_SMALL_DECREASE = 0.01;
constexpr double DAMPED_STEP_TOL = 1e-8;
constexpr double DAMPED_STEP_TOL_LATE = 1e-7;

// The damped AI update as a step phase of the shared driver, with its own stop
// rule from the observer: the change of log-likelihood between the starts of
// successive iterations and the relative size of the step.
class DampedAiRule {
public:
    // floor2_ is the largest of a Vp-based floor and the two component floors. With Vp = 1 and
    // floors of 1e-8 it is 1e-6; for Vp at or below 1e-6 the Vp-based part is 1e-12.
    DampedAiRule(const MultiREMLDriverSettings& s, int n_iter)
        : K_(s.K), n_iter_(n_iter),
          floor2_(std::max(s.Vp > DAMPED_FLOOR_FACTOR ? s.Vp * DAMPED_FLOOR_FACTOR : 1e-12,
                           std::max(s.genetic_floor, s.residual_floor))),
          Vp_(s.Vp) {}

    RemlStepOutcome step(const RemlIterationStart& it) {
        const int K = K_;
        // Uses the change found in the previous call. That value starts at 1000 and is +inf after
        // the first call, so the first two steps are damped and the third is the first that can be
        // full.
        const double f = change_prev_ > 1.0 ? DAMPING : 1.0;
        Eigen::VectorXd next = it.sigma + f * it.newton;
        // Components pushed below the second floor are raised to it, and what
        // they gained is taken evenly from the components that can spare it.
        double raised_total = 0.0;
        std::vector<bool> raised(static_cast<std::size_t>(K + 1), false);
        int n_raised = 0;
        for (int i = 0; i <= K; ++i) {
            if (next[i] < floor2_) {
                raised_total += floor2_ - next[i];
                next[i] = floor2_;
                raised[static_cast<std::size_t>(i)] = true;
                ++n_raised;
            }
        }
        // With a floor of 0.01, values (-0.05, 0.50, 0.40) gain 0.06 in the first, so the other
        // two give 0.03 each: (0.01, 0.47, 0.37), and the sum stays 0.85. A component too small to
        // pay its share is left alone, and the sum then rises. The count test avoids dividing by
        // zero when each component was raised.
        if (raised_total > 0.0 && K + 1 - n_raised > 0) {
            const double share = raised_total / (K + 1 - n_raised);
            for (int i = 0; i <= K; ++i)
                if (!raised[static_cast<std::size_t>(i)] && next[i] > share + floor2_) next[i] -= share;
        }
        // Must precede the update of logL_prev_ below. It measures what the previous step
        // achieved, since the point chosen in this call has no likelihood yet.
        change_ = it.E.logL - logL_prev_;  // +inf at the first successful iteration
        rel_ = std::fabs(change_) / (std::fabs(it.E.logL) + 1e-12);
        // Taken after flooring and sharing, so it describes the move really made, not the Newton
        // step.
        relative_step_ = (next - it.sigma).norm() / (std::max(Vp_, 1e-12) + it.sigma.norm());
        logL_prev_ = it.E.logL;
        change_prev_ = change_;

        RemlStepOutcome out;
        out.accepted = true;
        out.sigma = next;
        out.logL = it.E.logL;  // the new point is not evaluated
        out.nr_frac = f;
        out.label = f < 1.0 ? "gcta_damped_ai" : "gcta_ai";
        out.recorded_dLogL = change_;
        out.raised_to_floor = n_raised;
        return out;
    }

    // Reads rel_, change_ and relative_step_ as step left them, so it is meaningful only after
    // step has run for the same iteration.
    RemlVerdict verdict(const RemlIterationReport& report) const {
        const int t = report.record.iter;
        if (t <= 2) return RemlVerdict::FollowRules;
        const bool small_change =
            rel_ < DAMPED_REL_LOGL_TOL || (change_ < 0.0 && std::fabs(change_) < DAMPED_SMALL_DECREASE);
        // A relative step of 5e-9 at iteration 3 also needs a small change of logL. From iteration
        // 5 a step of 5e-8 is enough by itself.
        if ((relative_step_ < DAMPED_STEP_TOL && small_change) || (t > 4 && relative_step_ < DAMPED_STEP_TOL_LATE))
            return RemlVerdict::Converged;
        // The last permitted iteration accepts a looser test: a small relative change, or a small
        // score at the iteration's start.
        if (t == n_iter_ && (rel_ < REL_LOGL_TOL_LAST || report.start.E.score.norm() < SCORE_TOL))
            return RemlVerdict::Converged;
        return RemlVerdict::FollowRules;
    }

private:
    const int K_;
    const int n_iter_;
    const double floor2_;
    const double Vp_;
    // Minus infinity makes the first change infinite, so the first iteration cannot pass as a
    // small change.
    double logL_prev_ = -std::numeric_limits<double>::infinity();
    double change_prev_ = 1000.0;
    double change_ = 0.0, rel_ = 0.0, relative_step_ = 0.0;
};

// Runs `run` over the parameters theta = sigma * d (d the kernel scales, 1 for
// the residual) and returns sigma; the evaluations see sigma = theta / d.
template <typename Run>
MultiREMLFitState run_in_kernel_units(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                      const MultiREMLDriverSettings& s, Run&& run) {
    // An empty scale vector means no change of units, so the evaluator and start are passed
    // straight through.
    if (s.kernel_scale.size() == 0) return run(eval, sigma0);
    Eigen::VectorXd d = Eigen::VectorXd::Ones(s.K + 1);
    d.head(s.K) = s.kernel_scale;
    const MultiREMLEvalFn theta_eval = [&eval, &d](const Eigen::VectorXd& theta, bool want_ai, int probes) {
        RemlEvaluation e = eval(theta.cwiseQuotient(d), want_ai, probes);
        // Chain rule for theta = sigma * d: the score is divided by d, the AI by d on both sides,
        // and a Newton step is multiplied by d. With d = 2, a score of 6 and AI of 8 become 3 and
        // 2, and the step goes from 0.75 to 1.5. The size tests skip quantities an evaluation did
        // not fill in.
        if (e.score.size() == d.size()) e.score = e.score.cwiseQuotient(d);
        if (e.ai.rows() == d.size() && e.ai.cols() == d.size())
            e.ai = d.cwiseInverse().asDiagonal() * e.ai * d.cwiseInverse().asDiagonal();
        if (e.newton.size() == d.size()) e.newton = e.newton.cwiseProduct(d);
        return e;
    };
    // The start goes in as theta; the estimate and the trace are divided back below. Leaving one
    // of them out would mix units in the report.
    MultiREMLFitState state = run(theta_eval, sigma0.cwiseProduct(d));
    if (state.sigma.size() == d.size()) state.sigma = state.sigma.cwiseQuotient(d);
    for (auto& rec : state.trace)
        if (rec.sigma.size() == d.size()) rec.sigma = rec.sigma.cwiseQuotient(d);
    return state;
}

}  // namespace

// The branches meet at Vp = 1e-4, where both give 1e-12.
double multi_reml_component_floor(double Vp) { return Vp >= 1e-4 ? Vp * 1e-8 : 1e-12; }

double multi_reml_active_threshold(double Vp) {
    // The second term wins for ordinary variances: Vp = 1 gives 1e-5. Below about 1e-6 the floor
    // takes over, so the threshold stays at ten floors or more.
    return std::max(10.0 * multi_reml_component_floor(Vp), 1e-5 * Vp);
}

MultiREMLDriverSettings multi_reml_entry_settings(int K, int max_iter, double Vp) {
    MultiREMLDriverSettings settings;
    settings.K = K;
    settings.max_iter = max_iter;
    settings.Vp = Vp;
    settings.genetic_floor = settings.residual_floor = multi_reml_component_floor(Vp);
    settings.active_threshold = multi_reml_active_threshold(Vp);
    return settings;
}

RemlDriverSettings multi_reml_driver_settings(const MultiREMLDriverSettings& settings) {
    RemlDriverSettings s;
    s.max_iter = settings.max_iter;
    s.min_iterations = MIN_ITERATIONS;
    s.Vp = settings.Vp;
    s.floors = component_floors(settings);
    s.active_threshold = settings.active_threshold;
    s.on_failed_start = settings.on_failed_start == MultiREMLFailedStart::DoubleResidual
                            ? FailedEvaluation::DoubleLastComponent
                            : FailedEvaluation::Stop;
    // Zero slack means trials get no allowance for Monte Carlo noise.
    s.relative_slack = settings.stochastic_slack ? SLACK_FACTOR : 0.0;
    s.stop.first_test = MIN_ITERATIONS;
    s.stop.measure = LoglChange::RelativeWithinIteration;
    s.stop.logl_tol = REL_LOGL_TOL;
    s.stop.sigma_tol = REL_SIGMA_TOL;
    s.stop.sigma_test_from = SIGMA_TEST_FROM;
    s.stop.on_rejected = RejectedStep::StopConvergedIfScoreSmall;
    s.stop.score_tol = SCORE_TOL;
    s.stop.last_iteration_logl_tol = REL_LOGL_TOL_LAST;
    s.stop.newton_gain_tol = settings.newton_gain_tol;
    s.hold_when_newton_leaves = settings.hold_when_newton_leaves;
    s.final_evaluation = true;
    return s;
}

MultiREMLFitState run_multi_reml_dogleg_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                               const std::string& label, const MultiREMLDriverSettings& settings) {
    // The lambda's e and start are already in rescaled parameters; using the outer eval or sigma0
    // inside would bypass the scaling.
    return run_in_kernel_units(eval, sigma0, settings, [&](const MultiREMLEvalFn& e, const Eigen::VectorXd& start) {
        return run_reml_driver(e, start, label, multi_reml_driver_settings(settings),
                               make_trust_region_phase(trust_region_uncapped_with_diagonal_fallback()));
    });
}

MultiREMLFitState run_multi_reml_linesearch_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                                   const std::string& label,
                                                   const MultiREMLDriverSettings& settings) {
    return run_in_kernel_units(eval, sigma0, settings, [&](const MultiREMLEvalFn& e, const Eigen::VectorXd& start) {
        return run_reml_driver(e, start, label, multi_reml_driver_settings(settings),
                               make_line_search_phase(line_search_capped_newton(), true));
    });
}

MultiREMLFitState run_multi_reml_damped_ai(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                           const std::string& label, const MultiREMLDriverSettings& s) {
    RemlDriverSettings settings = multi_reml_driver_settings(s);
    // Replaces the caller's choice, so on_failed_start has no effect for this update.
    settings.on_failed_start = FailedEvaluation::DoubleLastComponent;
    // Every stop rule of the damped update is its own.
    settings.stop.first_test = std::numeric_limits<int>::max();
    settings.stop.on_rejected = RejectedStep::Continue;
    // A relative change cannot be below zero, so this turns off the driver's looser test at the
    // last iteration.
    settings.stop.last_iteration_logl_tol = 0.0;
    // Shared ownership lets both callbacks, and copies of them, work on one object. Captured by
    // value, the verdict would read a rule whose step never ran. The limit of at least 3 matches
    // the driver's minimum, so the last-iteration test fires at the right count.
    const auto rule = std::make_shared<DampedAiRule>(s, std::max(MIN_ITERATIONS, s.max_iter));
    return run_in_kernel_units(eval, sigma0, s, [&](const MultiREMLEvalFn& e, const Eigen::VectorXd& start) {
        return run_reml_driver(
            e, start, label, settings, [rule](const RemlIterationStart& it) { return rule->step(it); },
            [rule](const RemlIterationReport& r) { return rule->verdict(r); });
    });
}

}  // namespace quennix
