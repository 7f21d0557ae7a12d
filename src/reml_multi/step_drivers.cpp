#include "reml_multi/step_drivers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "reml_multi/dogleg_step.h"
#include "reml_multi/step_support.h"

namespace quennix {

const char* const MULTI_REML_HE_START_LABEL = "OLS-residual HE";

namespace {

constexpr int MIN_ITERATIONS = 3;
constexpr double DRIVER_NAN = std::numeric_limits<double>::quiet_NaN();

// Dogleg trials.
constexpr int DOGLEG_TRIALS = 12;
constexpr double MIN_PREDICTED_GAIN = 1e-12;
constexpr double MIN_RHO = 1e-4;
constexpr double GROW_RHO = 0.99;
constexpr double SHRINK_FACTOR = 0.25;
constexpr double MIN_RADIUS = 1e-12;

// Line search.
constexpr int NEWTON_TRIALS = 20;
constexpr double MAX_RELATIVE_NEWTON_CHANGE = 2.0;

// Diagonal fallback.
constexpr int FALLBACK_TRIALS = 10;
constexpr double MAX_RELATIVE_FALLBACK_CHANGE = 0.5;

// Stop rules.
constexpr double REL_LOGL_TOL = 1e-6;
constexpr double REL_LOGL_TOL_LAST = 1e-5;
constexpr double REL_SIGMA_TOL = 1e-7;
constexpr int SIGMA_TEST_FROM = 5;
constexpr double SCORE_TOL = 1e-3;

constexpr double SLACK_FACTOR = 1e-4;

bool all_finite(const Eigen::VectorXd& v) { return v.allFinite(); }

// A record with a non-finite log-likelihood (or, when asked for, score or AI)
// is a failed evaluation: NaN must never look like progress or convergence.
MultiREMLEvalCommon evaluate(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma, bool want_ai, int probes) {
    MultiREMLEvalCommon e = eval(sigma, want_ai, probes);
    if (!e.ok) return e;
    bool usable = std::isfinite(e.logL);
    if (usable && want_ai) usable = all_finite(e.score) && e.ai.allFinite();
    if (!usable) {
        e.ok = false;
        e.logL = -std::numeric_limits<double>::infinity();
    }
    return e;
}

double floor_of(int i, const MultiREMLDriverSettings& s) { return i == s.K ? s.residual_floor : s.genetic_floor; }

MultiREMLFitState initial_state(const Eigen::VectorXd& sigma0, const std::string& label,
                                const MultiREMLDriverSettings& s) {
    MultiREMLFitState state;
    state.label = label;
    state.sigma = sigma0;
    clamp_multi_reml_sigma(state.sigma, s.K, s.genetic_floor, s.residual_floor);
    return state;
}

// After the loop, however it ended: the log-likelihood at the returned sigma.
void final_evaluation(const MultiREMLEvalFn& eval, MultiREMLFitState& state) {
    const int probes = state.trace.empty() ? 0 : state.trace.back().probes_used;
    const MultiREMLEvalCommon F = evaluate(eval, state.sigma, false, probes);
    if (F.ok) {
        state.ok = true;
        state.logL = F.logL;
    }
}

// The start of one iteration, as the step phases see it.
struct IterationStart {
    MultiREMLEvalCommon E;
    Eigen::VectorXi held;
    std::vector<int> free;
    Eigen::MatrixXd ai_free;
    Eigen::VectorXd score_free;
    Eigen::VectorXd scale;   // d_i = max(|AI_ii|, 1e-8), K + 1
    Eigen::VectorXd newton;  // the regularised Newton direction at the free indices, 0 elsewhere
    double slack = 0.0;
};

struct StepOutcome {
    bool accepted = false;
    Eigen::VectorXd sigma_new;
    double logL_new = 0.0;
    double nr_frac = 0.0;
    double rho = DRIVER_NAN;
    double trust_radius = DRIVER_NAN;
    std::string label;
};

// A candidate point is accepted when its evaluation is usable and its
// log-likelihood is not below the start by more than the slack.
bool try_point(const MultiREMLEvalFn& eval, const IterationStart& it, const Eigen::VectorXd& candidate,
               double& logL_out) {
    const MultiREMLEvalCommon T = evaluate(eval, candidate, false, it.E.probes_used);
    if (!T.ok || !(T.logL >= it.E.logL - it.slack)) return false;
    logL_out = T.logL;
    return true;
}

Eigen::VectorXd clamped(Eigen::VectorXd v, const MultiREMLDriverSettings& s) {
    clamp_multi_reml_sigma(v, s.K, s.genetic_floor, s.residual_floor);
    return v;
}

// The diagonal step: each free component moves by score / AI_ii, no component
// by more than half its size, halved up to nine times. `fraction` receives the
// step fraction 2^-j of the accepted candidate.
bool diagonal_fallback(const MultiREMLEvalFn& eval, const IterationStart& it, const Eigen::VectorXd& sigma,
                       const MultiREMLDriverSettings& s, StepOutcome& out, double& fraction) {
    const Eigen::Index m = sigma.size();
    Eigen::VectorXd q = Eigen::VectorXd::Zero(m);
    for (int i : it.free) q[i] = it.E.score[i] / it.scale[i];
    double largest = 0.0;
    for (Eigen::Index i = 0; i < m; ++i)
        largest = std::max(largest, std::fabs(q[i]) / std::max(std::fabs(sigma[i]), floor_of(static_cast<int>(i), s)));
    if (largest > MAX_RELATIVE_FALLBACK_CHANGE) q *= MAX_RELATIVE_FALLBACK_CHANGE / largest;
    double t = 1.0;
    for (int j = 0; j < FALLBACK_TRIALS; ++j, t *= 0.5, q *= 0.5) {
        const Eigen::VectorXd candidate = clamped(sigma + q, s);
        double logL = 0.0;
        if (!try_point(eval, it, candidate, logL)) continue;
        out.accepted = true;
        out.sigma_new = candidate;
        out.logL_new = logL;
        fraction = t;
        return true;
    }
    return false;
}

Eigen::VectorXd scatter(const std::vector<int>& free, const Eigen::VectorXd& values, Eigen::Index m) {
    Eigen::VectorXd full = Eigen::VectorXd::Zero(m);
    for (std::size_t j = 0; j < free.size(); ++j) full[free[j]] = values[static_cast<Eigen::Index>(j)];
    return full;
}

// The step phase of the dogleg driver; the radius lives as long as the run.
class DoglegPhase {
public:
    StepOutcome step(const MultiREMLEvalFn& eval, const IterationStart& it, const Eigen::VectorXd& sigma,
                     const MultiREMLDriverSettings& s) {
        if (radius_ < 0.0) radius_ = std::max(multi_reml_scaled_step_norm(it.newton, it.scale), 1.0);
        const double r0 = radius_;
        const Eigen::Index m = sigma.size();
        StepOutcome out;
        for (int trial = 0; trial < DOGLEG_TRIALS; ++trial) {
            const MultiREMLDoglegStep S = compute_multi_reml_dogleg_step(it.ai_free, it.score_free, radius_);
            if (!S.ok) break;
            Eigen::VectorXd p = scatter(it.free, S.step, m);
            double z = S.scaled_norm;
            const double alpha = multi_reml_feasible_step_scale(sigma, p, s.K, s.genetic_floor, s.residual_floor);
            if (!(alpha > 0.0)) {
                shrink(z);
                continue;
            }
            if (alpha < 1.0) {
                p *= alpha;
                z = multi_reml_scaled_step_norm(p, it.scale);
            }
            const double predicted = it.E.score.dot(p) - 0.5 * p.dot(it.E.ai * p);
            if (!(predicted > MIN_PREDICTED_GAIN)) {
                shrink(z);
                continue;
            }
            const Eigen::VectorXd candidate = clamped(sigma + p, s);
            const MultiREMLEvalCommon T = evaluate(eval, candidate, false, it.E.probes_used);
            const double rho = T.ok ? (T.logL - it.E.logL + it.slack) / predicted : DRIVER_NAN;
            // Written so that a NaN ratio rejects.
            if (!(rho > MIN_RHO)) {
                shrink(z);
                continue;
            }
            out.accepted = true;
            out.sigma_new = candidate;
            out.logL_new = T.logL;
            out.nr_frac = S.newton_frac;
            out.rho = rho;
            out.trust_radius = radius_;
            if (rho > GROW_RHO) radius_ = std::max(radius_, 3.0 * std::max(z, MIN_RADIUS));
            out.label = "";
            return out;
        }
        double fraction = 0.0;
        diagonal_fallback(eval, it, sigma, s, out, fraction);
        out.nr_frac = 0.0;
        out.rho = DRIVER_NAN;
        out.trust_radius = r0;
        out.label = "";
        return out;
    }

private:
    void shrink(double z) {
        const double r = std::max(radius_, z);
        radius_ = r > 4.0 * MIN_RADIUS ? SHRINK_FACTOR * r : MIN_RADIUS;
    }

    double radius_ = -1.0;  // unset until the first step phase
};

// The step phase of the line-search driver.
class LineSearchPhase {
public:
    StepOutcome step(const MultiREMLEvalFn& eval, const IterationStart& it, const Eigen::VectorXd& sigma,
                     const MultiREMLDriverSettings& s) {
        StepOutcome out;
        Eigen::VectorXd d = it.newton;
        double largest = 0.0;
        for (int j : it.free) largest = std::max(largest, std::fabs(d[j]) / std::max(std::fabs(sigma[j]), floor_of(j, s)));
        if (largest > MAX_RELATIVE_NEWTON_CHANGE) d *= MAX_RELATIVE_NEWTON_CHANGE / largest;
        const double feasible = multi_reml_feasible_step_scale(sigma, d, s.K, s.genetic_floor, s.residual_floor);
        if (feasible > 0.0) {
            d *= feasible;
            double t = 1.0;
            for (int j = 0; j < NEWTON_TRIALS; ++j, t *= 0.5) {
                const Eigen::VectorXd candidate = clamped(sigma + t * d, s);
                double logL = 0.0;
                if (!try_point(eval, it, candidate, logL)) continue;
                out.accepted = true;
                out.sigma_new = candidate;
                out.logL_new = logL;
                out.nr_frac = t;
                out.label = "line_search";
                return out;
            }
        }
        double fraction = 0.0;
        if (diagonal_fallback(eval, it, sigma, s, out, fraction)) {
            out.nr_frac = fraction;
            out.label = "diag_fallback";
        } else {
            out.nr_frac = 0.0;
            out.label = "line_search_rejected";
        }
        return out;
    }
};

// The shared skeleton of the dogleg and line-search drivers.
template <typename Phase>
MultiREMLFitState run_step_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                  const std::string& label, const MultiREMLDriverSettings& s, Phase& phase) {
    MultiREMLFitState state = initial_state(sigma0, label, s);
    const int n_iter = std::max(MIN_ITERATIONS, s.max_iter);
    for (int iter = 1; iter <= n_iter; ++iter) {
        state.iterations = iter;
        IterationStart it;
        it.E = evaluate(eval, state.sigma, true, 0);
        if (!it.E.ok) {
            if (s.on_failed_start == MultiREMLFailedStart::DoubleResidual) {
                state.sigma[s.K] = std::max(2.0 * state.sigma[s.K], s.residual_floor);
                continue;
            }
            break;
        }
        state.ok = true;
        state.logL = it.E.logL;
        state.score_norm = it.E.score.norm();
        if (!extract_multi_reml_free_system(it.E.ai, it.E.score, state.sigma, s.active_threshold, it.held, it.free,
                                            it.ai_free, it.score_free))
            break;
        it.scale = multi_reml_ai_scale(it.E.ai);
        it.newton = Eigen::VectorXd::Zero(state.sigma.size());
        if (!it.free.empty()) {
            Eigen::VectorXd delta;
            solve_multi_reml_delta(it.ai_free, it.score_free, delta);
            it.newton = scatter(it.free, delta, state.sigma.size());
        }
        it.slack = s.stochastic_slack ? SLACK_FACTOR * (std::fabs(it.E.logL) + 1.0) : 0.0;

        const StepOutcome out = phase.step(eval, it, state.sigma, s);

        MultiComponentREMLIterTraceRecord rec;
        rec.iter = iter;
        rec.logL = it.E.logL;
        rec.sigma = state.sigma;
        rec.dLogL = out.accepted ? out.logL_new - it.E.logL : 0.0;
        rec.NRfrac = out.nr_frac;
        rec.rho = out.rho;
        rec.trust_radius = out.trust_radius;
        rec.mc_logL_se = it.E.mc_logL_se;
        rec.mc_score_se_max = it.E.mc_score_se_max;
        rec.probes_used = it.E.probes_used;
        rec.score_norm = state.score_norm;
        rec.active_count = it.held.sum();
        rec.accepted = out.accepted;
        rec.step_label = out.label;
        state.trace.push_back(std::move(rec));

        const Eigen::VectorXd sigma_start = state.sigma;
        if (out.accepted) {
            state.sigma = out.sigma_new;
            state.logL = out.logL_new;
        }
        if (iter < MIN_ITERATIONS) continue;
        const double rel = out.accepted ? std::fabs(out.logL_new - it.E.logL) / (std::fabs(it.E.logL) + 1e-12) : 0.0;
        if (!out.accepted) {
            // A point no step improves is a maximum only when the free score vanishes.
            state.converged = it.score_free.norm() < SCORE_TOL;
            break;
        }
        if (rel < REL_LOGL_TOL) {
            state.converged = true;
            break;
        }
        const double change = (state.sigma - sigma_start).norm() / (std::max(1e-12, s.Vp) + sigma_start.norm());
        if (iter >= SIGMA_TEST_FROM && change < REL_SIGMA_TOL) {
            state.converged = true;
            break;
        }
        if (iter == n_iter) state.converged = rel < REL_LOGL_TOL_LAST || it.E.score.norm() < SCORE_TOL;
    }
    final_evaluation(eval, state);
    return state;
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

MultiREMLFitState run_multi_reml_dogleg_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                               const std::string& label, const MultiREMLDriverSettings& settings) {
    DoglegPhase phase;
    return run_step_driver(eval, sigma0, label, settings, phase);
}

MultiREMLFitState run_multi_reml_linesearch_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                                   const std::string& label,
                                                   const MultiREMLDriverSettings& settings) {
    LineSearchPhase phase;
    return run_step_driver(eval, sigma0, label, settings, phase);
}

MultiREMLFitState run_multi_reml_damped_ai(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                           const std::string& label, const MultiREMLDriverSettings& s) {
    MultiREMLFitState state = initial_state(sigma0, label, s);
    const int K = s.K;
    const int n_iter = std::max(MIN_ITERATIONS, s.max_iter);
    const double base_floor = std::max(s.genetic_floor, s.residual_floor);
    const double floor2 = std::max(s.Vp > DAMPED_FLOOR_FACTOR ? s.Vp * DAMPED_FLOOR_FACTOR : 1e-12, base_floor);
    double logL_prev = -std::numeric_limits<double>::infinity();
    double change_prev = 1000.0;
    for (int t = 1; t <= n_iter; ++t) {
        state.iterations = t;
        const MultiREMLEvalCommon E = evaluate(eval, state.sigma, true, 0);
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
        if (!extract_multi_reml_free_system(E.ai, E.score, state.sigma, s.active_threshold, held, free, ai_free,
                                            score_free))
            break;
        Eigen::VectorXd delta = Eigen::VectorXd::Zero(K + 1);
        if (!free.empty()) {
            Eigen::VectorXd delta_free;
            solve_multi_reml_delta(ai_free, score_free, delta_free);
            delta = scatter(free, delta_free, K + 1);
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
    final_evaluation(eval, state);
    return state;
}

}  // namespace quennix
