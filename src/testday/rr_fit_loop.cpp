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

void log_head(std::ostream& log) {
    log << "  Iter" << std::setw(14) << "LogL" << std::setw(14) << "dLogL" << std::setw(14) << "score"
        << std::setw(14) << "step" << std::setw(12) << "rho" << std::setw(16) << "accepted\n"
        << std::string(84, '-') << "\n";
}

void log_row(std::ostream& log, const TestDayRRIterRecord& r) {
    log << std::setw(6) << r.iter << std::setw(14) << formatResultNumber(r.logL) << std::setw(14)
        << formatResultNumber(r.dLogL) << std::setw(14) << formatResultNumber(r.score_norm) << std::setw(14)
        << formatResultNumber(r.step_norm) << std::setw(12) << formatResultNumber(r.rho) << std::setw(16)
        << r.accepted_reason << "\n";
}

Eigen::VectorXd diagonal_direction(const Eigen::MatrixXd& AI, const Eigen::VectorXd& g) {
    Eigen::VectorXd d(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) d[i] = g[i] / std::max(std::fabs(AI(i, i)), 1e-8);
    return d;
}

}  // namespace

double rr_line_search_cap(Eigen::Index n) { return n >= 2 ? 8.0 * std::sqrt(static_cast<double>(n)) : 8.0; }

RRLoopResult run_rr_reml_loop(const Eigen::VectorXd& theta0, const RRLoopSettings& settings,
                              const RRLoopModel& model, std::ostream& log) {
    RRLoopResult out;
    out.theta = theta0;
    const std::string& prefix = settings.reason_prefix;
    const bool dogleg = settings.rule == RRStepRule::Dogleg;
    const Eigen::Index n = theta0.size();
    const Eigen::VectorXd no_floors = Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity());
    const RemlTrialFn trial = [&](const Eigen::VectorXd& theta, double& value) {
        return model.trial(theta, value) && std::isfinite(value);
    };
    const double cap = rr_line_search_cap(n);
    TrustRegionController region(rr_trust_region());
    int plateau_count = 0;
    const int limit = std::max(3, settings.max_iter);

    if (settings.log_table) log_head(log);
    for (int j = 1; j <= limit; ++j) {
        out.iterations = j + settings.iter_offset;
        double logL = 0.0;
        Eigen::VectorXd g;
        Eigen::MatrixXd AI;
        if (!model.at_iterate(out.theta, logL, g, AI) || !std::isfinite(logL)) break;
        if (g.size() != n || AI.rows() != n || AI.cols() != n) break;
        const double gnorm = g.norm();
        Eigen::VectorXd delta;
        solve_ridged_newton(AI, g, delta);

        TestDayRRIterRecord row;
        row.iter = j + settings.iter_offset;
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
            const TrustRegionStep s = region.step(at, trial);
            if (s.accepted) {
                row.accepted = true;
                row.accepted_reason = "dogleg";
                row.dLogL = s.logL - logL;
                row.step_norm = std::max(MIN_RADIUS, s.length);
                row.alpha = s.newton_frac;
                row.rho = s.rho;
                row.trust_radius = s.radius;
                theta_new = s.sigma;
                logL_new = s.logL;
                moved = row.step_norm;
            } else {
                row.accepted_reason = "rejected";
                row.trust_radius = s.radius;  // the radius the iteration started with
            }
        } else {
            Eigen::VectorXd p = delta;
            const double pn = p.norm();
            if (pn > cap) p *= cap / pn;
            const LineSearchResult s =
                backtracking_line_search(out.theta, p, no_floors, logL, 0.0, rr_halving(20), trial);
            if (s.accepted) {
                row.accepted = true;
                row.accepted_reason = "line_search";
                row.dLogL = s.logL - logL;
                row.step_norm = (s.fraction * p).norm();
                row.alpha = s.fraction;
                theta_new = s.sigma;
                logL_new = s.logL;
                moved = row.step_norm;
            } else {
                row.accepted_reason = "rejected";
            }
        }
        row.accepted_reason = prefix + row.accepted_reason;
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
                const double pred = g.dot(d) - 0.5 * d.dot(AI * d);
                if (!(pred > MIN_GAIN)) {
                    last.accepted_reason = prefix + "diag_pred_nonpos";
                } else {
                    double a = 1.0;
                    for (int k = 0; k < FALLBACK_FRACTIONS; ++k, a *= 0.5) {
                        const Eigen::VectorXd cand = out.theta + a * d;
                        double value = NAN_D;
                        if (!trial(cand, value)) continue;
                        const double ratio = (value - logL) / (pred * a);
                        if (!(ratio > ACCEPT_RHO)) continue;  // NaN rejects
                        last.accepted = true;
                        last.accepted_reason = prefix + "diag_fallback";
                        last.dLogL = value - logL;
                        last.step_norm = (a * d).norm();
                        last.alpha = a;
                        last.rho = ratio;
                        last.trust_radius = r;
                        theta_new = cand;
                        logL_new = value;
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
                    last.dLogL = s.logL - logL;
                    last.step_norm = (s.fraction * d).norm();
                    last.alpha = s.fraction;
                    theta_new = s.sigma;
                    logL_new = s.logL;
                    accepted = true;
                }
            }
            if (settings.log_table) log_row(log, last);
            row_logged = true;
            // Nothing improves on a point whose score is this small: stationary.
            if (!accepted && j >= 3 && gnorm < 1e-3) {
                out.converged = true;
                break;
            }
            if (!settings.continue_after_fallback) {
                if (accepted) out.theta = std::move(theta_new);
                break;
            }
            if (!accepted) {
                if (!dogleg || !(region.radius() > 1e-10)) break;
                continue;  // the same theta, the shrunk radius
            }
            if (dogleg) {
                const double r = region.radius();
                const double len = last.step_norm;
                if (last.rho > 0.75 || len >= 0.8 * r)
                    region = TrustRegionController(rr_trust_region(), std::max(r, 2.0 * len));
            }
            moved = last.step_norm;
        }

        const double rel = std::fabs(logL_new - logL) / (std::fabs(logL) + 1e-12);
        const double dtheta = (theta_new - out.theta).norm();
        const double tnorm = out.theta.norm();
        plateau_count = (rel < 1e-6 && moved < 1.0) ? plateau_count + 1 : 0;
        out.theta = std::move(theta_new);
        if (settings.log_table && !row_logged) log_row(log, out.trace.back());

        if (j >= 3) {
            if (rel < 1e-6 && gnorm < 1e-3) {
                out.converged = true;
                out.convergence_reason = "strict log-likelihood and score convergence";
                break;
            }
            if (!(rel < 1e-6) && dtheta / (tnorm + 1e-12) < 1e-6 && j >= 5 && gnorm < 1e-3) {
                out.converged = true;
                out.convergence_reason = "strict parameter and score convergence";
                break;
            }
            if (settings.plateau_rule && j >= 10 && gnorm < 0.5 && plateau_count >= 5) {
                out.converged = true;
                out.practical_plateau = true;
                out.convergence_reason =
                    dogleg ? "practical plateau convergence (stable LogL, small trust-region steps, and strongly "
                             "reduced score)"
                           : "practical plateau convergence (stable LogL, small line-search steps, and strongly "
                             "reduced score)";
                log << "  → Practically converged (likelihood plateau + reduced score)\n";
                break;
            }
        }
    }
    return out;
}

}  // namespace quennix
