/*
 * Climbs a log-likelihood from a starting theta. Each pass asks the model for logL, score and
 * information matrix, solves a ridged Newton system, and hands the direction to a trust-region
 * controller or a backtracking line search. Both evaluate candidates through one trial function,
 * which adds a noise allowance for stochastic models and keeps the raw value for the trace. A
 * rejected main step is followed by a diagonal one. The trust region and the plateau count carry
 * over between passes, and the tests after a move can end the loop from the third pass on.
 */
#include "testday/rr_fit_loop.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "numerics/line_search.h"
#include "numerics/reml_step_support.h"
#include "numerics/trust_region.h"
#include "report/result_header.h"

namespace quennix {

namespace {

constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();
// MIN_GAIN and ACCEPT_RHO serve both the trust-region settings and the diagonal fallback written
// out in the loop, so changing one moves both acceptance rules.
constexpr double MIN_GAIN = 1e-12;
constexpr double ACCEPT_RHO = 1e-4;
constexpr double MIN_RADIUS = 1e-12;
constexpr int FALLBACK_FRACTIONS = 10;  // a = 1 .. 1/512

// The trust region of the test-day fits: plain Euclidean radius in theta,
// first radius the ridged Newton length but at least 0.5, x2 growth, r/4
// shrink, 12 trials. theta has no floors, so no trial is clipped.
TrustRegionSettings rr_trust_region() {
    TrustRegionSettings s;
    s.scaling = DoglegScaling::Plain;
    s.first_radius_from = FirstRadius::NewtonDirection;
    s.first_radius_min = 0.5;
    s.first_radius_nan = 0.5;
    s.grow_rho = 0.75;
    s.grow_edge_share = 0.8;
    s.grow_factor = 2.0;
    s.shrink_factor = 0.25;
    s.shrink_from_step = true;
    s.min_radius = MIN_RADIUS;
    s.accept_rho = ACCEPT_RHO;
    s.min_predicted_gain = MIN_GAIN;
    s.trials = 12;
    s.fallback = TrustRegionFallback::None;
    return s;
}

LineSearchSettings rr_halving(int fractions) {
    LineSearchSettings s;
    s.fractions = fractions;
    s.slack = 0.0;  // a trial with the current logL is accepted
    return s;
}

// The stochastic table adds the score's Monte-Carlo error and the probe count.
void log_head(std::ostream& log, bool stochastic) {
    log << "  Iter" << std::setw(14) << "LogL" << std::setw(14) << "dLogL" << std::setw(14) << "score";
    // These two columns are 11 + 8 = 19 wide, which is why the dashed line below grows from 84 to
    // 103.
    if (stochastic) log << std::setw(11) << "mcSE" << std::setw(8) << "m";
    log << std::setw(14) << "step" << std::setw(12) << "rho" << std::setw(16) << "accepted\n"
        << std::string(stochastic ? 103 : 84, '-') << "\n";
}

// The column widths repeat those of log_head and have to change together with them.
void log_row(std::ostream& log, const TestDayRRIterRecord& r, bool stochastic) {
    log << std::setw(6) << r.iter << std::setw(14) << formatResultNumber(r.logL) << std::setw(14)
        << formatResultNumber(r.dLogL) << std::setw(14) << formatResultNumber(r.score_norm);
    if (stochastic) log << std::setw(11) << formatResultNumber(r.mc_score_se_max) << std::setw(8) << r.probes_used;
    log << std::setw(14) << formatResultNumber(r.step_norm) << std::setw(12) << formatResultNumber(r.rho)
        << std::setw(16) << r.accepted_reason << "\n";
}

// Slack of a stochastic comparison: a trial less than three standard errors
// below the current point counts as no worse.
constexpr double NOISE_SLACK = 3.0;
// The STRICT and PRACTICAL pairs are a fixed score floor and a multiple of the score's standard
// error, of which the larger applies. The CAP_PLATEAU values are pure multiples of standard
// errors, used when the probe count is at its cap.
constexpr double STRICT_SCORE = 1e-3, STRICT_SE = 4.0;
constexpr double PRACTICAL_SCORE = 0.5, PRACTICAL_SE = 6.0;
constexpr double CAP_PLATEAU_LOGL_SE = 6.0, CAP_PLATEAU_SCORE_SE = 12.0;

// The largest trust radius of a stochastic fit: max(50, 32 sqrt(n)).
double stochastic_radius_cap(Eigen::Index n) { return std::max(50.0, 32.0 * std::sqrt(static_cast<double>(n))); }

Eigen::VectorXd diagonal_direction(const Eigen::MatrixXd& AI, const Eigen::VectorXd& g) {
    Eigen::VectorXd d(g.size());
    // Dividing by the absolute diagonal keeps the sign of the score, so the direction points
    // uphill even where AI(i, i) is negative: g = 2 with AI = -4 gives 0.5. The floor 1e-8 avoids
    // a division by zero.
    for (Eigen::Index i = 0; i < g.size(); ++i) d[i] = g[i] / std::max(std::fabs(AI(i, i)), 1e-8);
    return d;
}

}  // namespace

// Longest step the line search may start from: n = 4 gives 16, and n = 0 or 1 gives 8.
double rr_line_search_cap(Eigen::Index n) { return n >= 2 ? 8.0 * std::sqrt(static_cast<double>(n)) : 8.0; }

// Returns the last accepted theta, with one trace row for each pass whose model evaluation
// succeeded. An exit through the pass limit, a failed evaluation or an unsuccessful fallback
// leaves converged false, except for the stationary case below.
RRLoopResult run_rr_reml_loop(const Eigen::VectorXd& theta0, const RRLoopSettings& settings,
                              const RRLoopModel& model, std::ostream& log) {
    RRLoopResult out;
    out.theta = theta0;
    const std::string& prefix = settings.reason_prefix;
    const bool dogleg = settings.rule == RRStepRule::Dogleg;
    const bool stochastic = model.stochastic();
    const Eigen::Index n = theta0.size();
    // The shared searches expect lower bounds; minus infinity leaves each entry of theta free.
    const Eigen::VectorXd no_floors = Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity());
    // The step searches see the noise-adjusted value L1 + 3 max(s0, s1) (L1
    // itself for an exact model); the rows keep the trial's own L1.
    double base_se = 0.0, trial_raw = NAN_D;
    const RemlTrialFn trial = [&](const Eigen::VectorXd& theta, double& value) {
        if (!model.trial(theta, value) || !std::isfinite(value)) return false;
        // Written only after a finite evaluation, so a failed trial leaves the earlier value in
        // place. Code that reads trial_raw after an accepted step depends on the accepted
        // candidate being the last successful call.
        trial_raw = value;
        // With standard errors 0.2 at the current point and 0.1 at the trial, the searches see the
        // value raised by 3 * 0.2 = 0.6.
        if (stochastic) value += NOISE_SLACK * std::max(base_se, model.noise.trial_logL_se());
        return true;
    };
    const double cap = rr_line_search_cap(n);
    TrustRegionSettings region_settings = rr_trust_region();
    if (stochastic) region_settings.first_radius_max = region_settings.radius_cap = stochastic_radius_cap(n);
    TrustRegionController region(region_settings);
    double line_radius = NAN_D;  // a stochastic line search reports its first radius in every row
    int plateau_count = 0;
    // The convergence tests start at pass 3, so a smaller max_iter is raised to 3.
    const int limit = std::max(3, settings.max_iter);

    if (settings.log_table) log_head(log, stochastic);
    for (int j = 1; j <= limit; ++j) {
        // The offset changes the reported numbers alone; the thresholds on j below count passes of
        // this call.
        out.iterations = j + settings.iter_offset;
        double logL = 0.0;
        Eigen::VectorXd g;
        Eigen::MatrixXd AI;
        // Leaving here keeps the theta accepted before and adds no trace row.
        if (!model.at_iterate(out.theta, logL, g, AI) || !std::isfinite(logL)) break;
        if (g.size() != n || AI.rows() != n || AI.cols() != n) break;
        const double gnorm = g.norm();
        double score_se = 0.0;
        TestDayRRIterRecord row;
        if (stochastic) {
            // This has to precede the searches: the trial function captured base_se by reference
            // and uses it for the slack of this pass. The score's error is also needed for the
            // thresholds below.
            model.noise.iterate(base_se, score_se, row.probes_used);
            row.mc_score_se_max = score_se;
            model.noise.after_score(gnorm, score_se);
        }
        Eigen::VectorXd delta;
        // Both rules share this direction: the trust region takes it as its Newton point, the line
        // search as its starting step.
        solve_ridged_newton(AI, g, delta);
        // The negated test is also true for NaN, so the first pass sets the radius and later
        // passes keep it.
        if (stochastic && !(line_radius > 0.0))
            line_radius = std::min(std::max(delta.norm(), 0.5), stochastic_radius_cap(n));

        row.iter = j + settings.iter_offset;
        // The shift enters the reported value only; acceptance and convergence compare unshifted
        // values.
        row.logL = logL + settings.logL_shift;
        row.score_norm = gnorm;
        if (model.annotate_row) model.annotate_row(row);
        Eigen::VectorXd theta_new;
        double logL_new = NAN_D;
        double moved = 0.0;  // the accepted step's length as the plateau rule counts it
        if (dogleg) {
            const std::vector<int> free = [&] {
                std::vector<int> f(static_cast<std::size_t>(n));
                for (Eigen::Index i = 0; i < n; ++i) f[static_cast<std::size_t>(i)] = static_cast<int>(i);
                return f;
            }();
            const TrustRegionStart at{out.theta, no_floors, logL, g, AI, delta, free};
            // The controller holds the radius from one pass to the next, so it is created once
            // outside the loop.
            const TrustRegionStep s = region.step(at, trial);
            if (s.accepted) {
                row.accepted = true;
                row.accepted_reason = "dogleg";
                row.dLogL = trial_raw - logL;  // the accepted trial is the last one evaluated
                row.step_norm = std::max(MIN_RADIUS, s.length);
                row.alpha = s.newton_frac;
                row.rho = s.rho;
                row.trust_radius = s.radius;
                theta_new = s.sigma;
                logL_new = trial_raw;
                moved = row.step_norm;
            } else {
                row.accepted_reason = "rejected";
                row.trust_radius = s.radius;  // the radius the iteration started with
            }
        } else {
            Eigen::VectorXd p = delta;
            const double pn = p.norm();
            // Shortens the step without turning it: with n = 4 the cap is 16, and a step of length
            // 40 is scaled by 0.4.
            if (pn > cap) p *= cap / pn;
            const LineSearchResult s =
                backtracking_line_search(out.theta, p, no_floors, logL, 0.0, rr_halving(20), trial);
            if (s.accepted) {
                row.accepted = true;
                row.accepted_reason = "line_search";
                row.dLogL = trial_raw - logL;
                row.step_norm = (s.fraction * p).norm();
                row.alpha = s.fraction;
                theta_new = s.sigma;
                logL_new = trial_raw;
                moved = row.step_norm;
            } else {
                row.accepted_reason = "rejected";
            }
            if (stochastic) row.trust_radius = line_radius;
        }
        row.accepted_reason = prefix + row.accepted_reason;
        // Thresholds on the score widen with its Monte-Carlo error (0 for an
        // exact model).
        const double strict = std::max(STRICT_SCORE, STRICT_SE * score_se);
        const double practical = std::max(PRACTICAL_SCORE, PRACTICAL_SE * score_se);
        // The row is stored before the fallback runs, which then edits the stored copy through a
        // reference. Nothing may be appended to the trace while that reference is in use.
        out.trace.push_back(row);

        bool row_logged = false;
        if (!row.accepted) {
            // A diagonal step; without continue_after_fallback the loop then
            // ends whatever it gives.
            TestDayRRIterRecord& last = out.trace.back();
            Eigen::VectorXd d = diagonal_direction(AI, g);
            bool accepted = false;
            if (dogleg) {
                const double r = region.radius();  // shrunk by the rejected trials
                const double dn = d.norm();
                if (dn > r && dn > 0.0) d *= r / dn;
                // Gain predicted by the quadratic model for the full, possibly shortened
                // direction. With g = 2 and AI = 4 the direction is 0.5 and the gain 1 - 0.5 =
                // 0.5. The negated test below turns away a NaN as well as a gain that is too
                // small.
                const double pred = g.dot(d) - 0.5 * d.dot(AI * d);
                if (!(pred > MIN_GAIN)) {
                    last.accepted_reason = prefix + "diag_pred_nonpos";
                } else {
                    double a = 1.0;
                    for (int k = 0; k < FALLBACK_FRACTIONS; ++k, a *= 0.5) {
                        const Eigen::VectorXd cand = out.theta + a * d;
                        double value = NAN_D;
                        if (!trial(cand, value)) continue;
                        // The prediction is scaled in proportion to a: a gain of 0.5 at a = 1/4
                        // divides by 0.125. For a stochastic model value includes the noise slack,
                        // so rho can be positive while the recorded dLogL is negative.
                        const double ratio = (value - logL) / (pred * a);
                        if (!(ratio > ACCEPT_RHO)) continue;  // NaN rejects
                        last.accepted = true;
                        last.accepted_reason = prefix + "diag_fallback";
                        last.dLogL = trial_raw - logL;
                        last.step_norm = (a * d).norm();
                        last.alpha = a;
                        last.rho = ratio;
                        last.trust_radius = r;
                        theta_new = cand;
                        logL_new = trial_raw;
                        accepted = true;
                        break;
                    }
                }
            } else {
                const double dn = d.norm();
                if (dn > cap && dn > 0.0) d *= cap / dn;
                const LineSearchResult s = backtracking_line_search(out.theta, d, no_floors, logL, 0.0,
                                                                    rr_halving(FALLBACK_FRACTIONS), trial);
                if (s.accepted) {
                    last.accepted = true;
                    last.accepted_reason = prefix + "diag_fallback";
                    last.dLogL = trial_raw - logL;
                    last.step_norm = (s.fraction * d).norm();
                    last.alpha = s.fraction;
                    if (stochastic) last.trust_radius = line_radius;
                    theta_new = s.sigma;
                    logL_new = trial_raw;
                    accepted = true;
                }
            }
            // The row is printed here because the branches below may leave the pass before the
            // common print; row_logged prevents a second line for the same pass.
            if (settings.log_table) log_row(log, last, stochastic);
            row_logged = true;
            // Nothing improves on a point whose score is this small: stationary.
            if (!accepted && j >= 3 && gnorm < strict) {
                out.converged = true;
                break;
            }
            // An accepted diagonal step still moves theta, but the loop stops before the
            // convergence tests, so converged stays false.
            if (!settings.continue_after_fallback) {
                if (accepted) out.theta = std::move(theta_new);
                break;
            }
            if (!accepted) {
                // A rejection changes nothing in the line search's own settings, so that rule
                // stops here. The dogleg can retry with its smaller radius until that falls to
                // 1e-10.
                if (!dogleg || !(region.radius() > 1e-10)) break;
                continue;  // the same theta, the shrunk radius
            }
            if (dogleg) {
                const double r = region.radius();
                const double len = last.step_norm;
                if (last.rho > 0.75 || len >= 0.8 * r)
                    region = TrustRegionController(rr_trust_region(), std::max(r, 2.0 * len));
            }
            // The plateau rule must see the diagonal step's length, as moved is still 0 after a
            // rejected main step.
            moved = last.step_norm;
        }

        // Relative change of the raw values: from -1000 to -999.9995 gives 5e-7, which counts as
        // flat. The small constant covers a logL of zero.
        const double rel = std::fabs(logL_new - logL) / (std::fabs(logL) + 1e-12);
        // Both norms must be taken before the move below, which replaces the old theta and empties
        // theta_new.
        const double dtheta = (theta_new - out.theta).norm();
        const double tnorm = out.theta.norm();
        // Counts consecutive flat passes with steps shorter than 1; a larger change or step starts
        // again from 0. A rejected pass that retries skips this line and leaves the count as it
        // is.
        plateau_count = (rel < 1e-6 && moved < 1.0) ? plateau_count + 1 : 0;
        out.theta = std::move(theta_new);
        if (settings.log_table && !row_logged) log_row(log, out.trace.back(), stochastic);

        // gnorm and the thresholds belong to the point where the pass began, while out.theta
        // already holds the new point, which is what a break returns.
        if (j >= 3) {
            if (rel < 1e-6 && gnorm < strict) {
                out.converged = true;
                out.convergence_reason = stochastic ? "strict stochastic log-likelihood and score convergence"
                                                    : "strict log-likelihood and score convergence";
                break;
            }
            // Covers a log-likelihood that still changes while theta barely moves, and waits two
            // passes longer than the test above.
            if (!(rel < 1e-6) && dtheta / (tnorm + 1e-12) < 1e-6 && j >= 5 && gnorm < strict) {
                out.converged = true;
                out.convergence_reason = "strict parameter and score convergence";
                break;
            }
            // Accepts a larger score than the strict tests, but asks for ten passes and five flat
            // ones in a row, and flags the result as a practical plateau.
            if (settings.plateau_rule && j >= 10 && gnorm < practical && plateau_count >= 5) {
                out.converged = true;
                out.practical_plateau = true;
                if (stochastic) {
                    out.convergence_reason =
                        "practical plateau convergence under stochastic RR-TDM PCG-SLQ estimates";
                    log << "  → Practically converged (stochastic likelihood plateau + reduced score)\n";
                    break;
                }
                out.convergence_reason =
                    dogleg ? "practical plateau convergence (stable LogL, small trust-region steps, and strongly "
                             "reduced score)"
                           : "practical plateau convergence (stable LogL, small line-search steps, and strongly "
                             "reduced score)";
                log << "  → Practically converged (likelihood plateau + reduced score)\n";
                break;
            }
            // Stuck at the probe cap: more stochastic steps cannot resolve the
            // remaining score, an exact polish can.
            if (stochastic && j >= 10 && model.noise.at_probe_cap() &&
                std::fabs(logL_new - logL) <= CAP_PLATEAU_LOGL_SE * std::max(1e-12, base_se) &&
                gnorm <= CAP_PLATEAU_SCORE_SE * std::max(1e-12, score_se)) {
                out.polish_requested = true;
                log << "  → stochastic plateau at probe cap; switching to exact RR " << settings.method_name
                    << " polish\n";
                break;
            }
        }
    }
    return out;
}

}  // namespace quennix
