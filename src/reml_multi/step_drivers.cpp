#include "reml_multi/step_drivers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "numerics/reml_step_support.h"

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

}  // namespace

double multi_reml_component_floor(double Vp) { return Vp >= 1e-4 ? Vp * 1e-8 : 1e-12; }

double multi_reml_active_threshold(double Vp) {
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
    s.relative_slack = settings.stochastic_slack ? SLACK_FACTOR : 0.0;
    s.stop.first_test = MIN_ITERATIONS;
    s.stop.measure = LoglChange::RelativeWithinIteration;
    s.stop.logl_tol = REL_LOGL_TOL;
    s.stop.sigma_tol = REL_SIGMA_TOL;
    s.stop.sigma_test_from = SIGMA_TEST_FROM;
    s.stop.on_rejected = RejectedStep::StopConvergedIfScoreSmall;
    s.stop.score_tol = SCORE_TOL;
    s.stop.last_iteration_logl_tol = REL_LOGL_TOL_LAST;
    s.final_evaluation = true;
    return s;
}

MultiREMLFitState run_multi_reml_dogleg_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                               const std::string& label, const MultiREMLDriverSettings& settings) {
    return run_reml_driver(eval, sigma0, label, multi_reml_driver_settings(settings),
                           make_trust_region_phase(trust_region_uncapped_with_diagonal_fallback()));
}

MultiREMLFitState run_multi_reml_linesearch_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                                   const std::string& label,
                                                   const MultiREMLDriverSettings& settings) {
    return run_reml_driver(eval, sigma0, label, multi_reml_driver_settings(settings),
                           make_line_search_phase(line_search_capped_newton(), true));
}

MultiREMLFitState run_multi_reml_damped_ai(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                           const std::string& label, const MultiREMLDriverSettings& s) {
    MultiREMLFitState state;
    state.label = label;
    state.sigma = sigma0;
    clamp_multi_reml_sigma(state.sigma, s.K, s.genetic_floor, s.residual_floor);
    const int K = s.K;
    const int n_iter = std::max(MIN_ITERATIONS, s.max_iter);
    const double base_floor = std::max(s.genetic_floor, s.residual_floor);
    const double floor2 = std::max(s.Vp > DAMPED_FLOOR_FACTOR ? s.Vp * DAMPED_FLOOR_FACTOR : 1e-12, base_floor);
    double logL_prev = -std::numeric_limits<double>::infinity();
    double change_prev = 1000.0;
    for (int t = 1; t <= n_iter; ++t) {
        state.iterations = t;
        const MultiREMLEvalCommon E = checked_reml_evaluation(eval, state.sigma, true, 0);
        if (!E.ok) {
            state.sigma[K] = std::max(2.0 * state.sigma[K], s.residual_floor);
            continue;
        }
        state.ok = true;
        state.logL = E.logL;
        state.score_norm = E.score.norm();
        Eigen::VectorXi held;
        std::vector<int> free;
        Eigen::MatrixXd ai_free;
        Eigen::VectorXd score_free;
        if (!extract_free_system(E.ai, E.score, state.sigma, s.active_threshold, held, free, ai_free, score_free))
            break;
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(K + 1);
        if (!free.empty()) {
            Eigen::VectorXd delta_free;
            solve_ridged_newton(ai_free, score_free, delta_free);
            delta = scatter_free(free, delta_free, K + 1);
        }
        const double f = change_prev > 1.0 ? DAMPING : 1.0;
        Eigen::VectorXd next = state.sigma + f * delta;
        // Components pushed below the second floor are raised to it, and what
        // they gained is taken evenly from the components that can spare it.
        double raised_total = 0.0;
        std::vector<bool> raised(static_cast<std::size_t>(K + 1), false);
        int n_raised = 0;
        for (int i = 0; i <= K; ++i) {
            if (next[i] < floor2) {
                raised_total += floor2 - next[i];
                next[i] = floor2;
                raised[static_cast<std::size_t>(i)] = true;
                ++n_raised;
            }
        }
        if (raised_total > 0.0 && K + 1 - n_raised > 0) {
            const double share = raised_total / (K + 1 - n_raised);
            for (int i = 0; i <= K; ++i)
                if (!raised[static_cast<std::size_t>(i)] && next[i] > share + floor2) next[i] -= share;
        }
        const double change = E.logL - logL_prev;  // +inf at the first successful iteration
        const double rel = std::fabs(change) / (std::fabs(E.logL) + 1e-12);
        const double step_norm = (next - state.sigma).norm();
        const double size = std::max(s.Vp, 1e-12) + state.sigma.norm();

        MultiComponentREMLIterTraceRecord rec;
        rec.iter = t;
        rec.logL = E.logL;
        rec.sigma = state.sigma;
        rec.dLogL = change;
        rec.NRfrac = f;
        rec.mc_logL_se = E.mc_logL_se;
        rec.mc_score_se_max = E.mc_score_se_max;
        rec.probes_used = E.probes_used;
        rec.score_norm = state.score_norm;
        rec.active_count = n_raised + held.sum();
        rec.accepted = true;
        rec.step_label = f < 1.0 ? "gcta_damped_ai" : "gcta_ai";
        state.trace.push_back(std::move(rec));

        logL_prev = E.logL;
        change_prev = change;
        state.sigma = next;
        if (t <= 2) continue;
        const bool small_change = rel < DAMPED_REL_LOGL_TOL || (change < 0.0 && std::fabs(change) < DAMPED_SMALL_DECREASE);
        const double r = step_norm / size;
        if ((r < DAMPED_STEP_TOL && small_change) || (t > 4 && r < DAMPED_STEP_TOL_LATE)) {
            state.converged = true;
            break;
        }
        if (t == n_iter) state.converged = rel < REL_LOGL_TOL_LAST || E.score.norm() < SCORE_TOL;
    }
    const MultiREMLEvalCommon F = checked_reml_evaluation(eval, state.sigma, false, state.trace.empty() ? 0 : state.trace.back().probes_used);
    if (F.ok) {
        state.ok = true;
        state.logL = F.logL;
    }
    return state;
}

}  // namespace quennix
