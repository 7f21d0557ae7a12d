#include "reml_single/spectral_scheme.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/number_text.h"
#include "reml_single/dense_reml_driver.h"
#include "reml_single/dense_single_result.h"

namespace quennix {

const SpectralSchemeStyle EIGEN_SCHEME_STYLE{
    "\n🎯 Starting AI-REML iterations:\n", 16, 6, 12, 68, "Eigen", true, 1e-5, "\n⚠️  Not converged within "};
const SpectralSchemeStyle LOWRANK_SCHEME_STYLE{
    "\n🎯 Starting low-rank AI-REML iterations (v3):\n", 14, 4, 14, 66, "Low-rank", false, 1e-6,
    "\n⚠️ Not converged within "};

namespace {

constexpr double SMALL_AI_PIVOT = 1e-14;
constexpr double COUNTED_NEGATIVE_EIGENVALUE = -1e-8;
constexpr double SPECTRAL_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double LEGACY_SLACK = 1e-8;  // the line search's

// AI^-1 by a pivoted LDLT, or by the closed 2x2 formula when the factorisation
// fails (and, for the eigen method, when a pivot is tiny). A singular AI gives
// non-finite entries, which the loop treats as a failed step. Eigen's LDLT
// reports success on a singular matrix and its solve then zeroes the null
// direction, which would pass for a zero step; a zero pivot therefore takes
// the closed form too.
Eigen::Matrix2d invert_ai(const Eigen::Matrix2d& AI, bool small_pivot_inverse) {
    const Eigen::LDLT<Eigen::Matrix2d> ldlt(AI);
    bool closed_form = ldlt.info() != Eigen::Success || (ldlt.vectorD().array() == 0.0).any();
    if (!closed_form && small_pivot_inverse) closed_form = (ldlt.vectorD().array() <= SMALL_AI_PIVOT).any();
    if (!closed_form) return ldlt.solve(Eigen::Matrix2d::Identity());
    const double det = AI(0, 0) * AI(1, 1) - AI(0, 1) * AI(1, 0);
    Eigen::Matrix2d inv;
    inv << AI(1, 1), -AI(0, 1), -AI(1, 0), AI(0, 0);
    return inv / det;
}

// A variance after the legacy AI update: halved instead of going non-positive,
// never below the floor (a variance the driver holds stays on its floor).
double legacy_update(double current, double change, double floor) {
    double next = current + change;
    if (next <= 0.0) next = current / 2.0;
    return std::max(next, floor);
}

// The legacy update alone can overshoot without bound when the AI matrix is a
// poor model of the likelihood (start values far from the optimum, strongly
// structured kinships), and once the variances are huge the change in
// log-likelihood shrinks until the fit looks converged. So its point is taken
// only where the log-likelihood is finite and not lower than the current one
// (up to the line search's slack).
bool legacy_point_climbs(double next_a, double next_e, double logL, const SpectralLikelihood& evaluate_trial) {
    double trial = -std::numeric_limits<double>::infinity();
    return evaluate_trial(next_a, next_e, trial) && std::isfinite(trial) && trial >= logL - LEGACY_SLACK;
}

// Variances that no REML optimum of these data can have: not finite, or a
// phenotypic variance sigma_a2 tr(K)/n + sigma_e2 beyond 1e6 var(y).
constexpr double RUNAWAY_FACTOR = 1e6;
bool ran_away(double sigma_a2, double sigma_e2, const SpectralScale& scale) {
    if (!std::isfinite(sigma_a2) || !std::isfinite(sigma_e2)) return true;
    const double implied = sigma_a2 * scale.mean_eigenvalue + sigma_e2;
    return !(implied <= RUNAWAY_FACTOR * scale.var_y);
}

void print_header(std::ostream& out, const SpectralSchemeStyle& style) {
    const std::size_t width = static_cast<std::size_t>(style.variance_width);
    out << style.heading;
    out << right_aligned("Iter", 6) << right_aligned("LogLik", 18) << right_aligned("sigma_a2", width)
        << right_aligned("sigma_e2", width) << right_aligned("ΔLogLik", static_cast<std::size_t>(style.delta_width))
        << "\n";
    out << std::string(static_cast<std::size_t>(style.dash_count), '-') << "\n";
}

void print_row(std::ostream& out, const SpectralSchemeStyle& style, const TraitScale& units, int t, double logL,
               double sigma_a2, double sigma_e2, double change, bool show_step, double step) {
    const std::size_t width = static_cast<std::size_t>(style.variance_width);
    out << right_aligned(std::to_string(t), 6) << right_aligned(detail::fixed_text(units.logL(logL), 4), 18)
        << right_aligned(detail::fixed_text(units.variance(sigma_a2), style.variance_decimals), width)
        << right_aligned(detail::fixed_text(units.variance(sigma_e2), style.variance_decimals), width)
        << right_aligned(detail::scientific_text(change, 2), static_cast<std::size_t>(style.delta_width));
    if (show_step) out << " step=" << detail::fixed_text(step, 3);
    out << "\n";
}

SpectralFitResult converged_ending(int t, double sigma_a2, double sigma_e2, const Eigen::Matrix2d& AI_inv) {
    SpectralFitResult fit;
    fit.converged = true;
    fit.iterations = t;
    fit.sigma_a2 = sigma_a2;
    fit.sigma_e2 = sigma_e2;
    fit.se_sigma_a2 = std::sqrt(std::max(AI_inv(0, 0), 0.0));
    fit.se_sigma_e2 = std::sqrt(std::max(AI_inv(1, 1), 0.0));
    const double total = sigma_a2 + sigma_e2;
    fit.h2 = sigma_a2 / total;
    // Delta method for h2 = a / (a + e).
    const Eigen::Vector2d grad = Eigen::Vector2d(sigma_e2, -sigma_a2) / (total * total);
    const double q = grad.dot(AI_inv * grad);
    fit.se_h2 = q > 0.0 ? std::sqrt(q) : 0.0;
    return fit;
}

SpectralFitResult not_converged_ending(int t, double sigma_a2, double sigma_e2, bool runaway = false) {
    SpectralFitResult fit;
    fit.runaway = runaway;
    fit.converged = false;
    fit.iterations = t;
    fit.sigma_a2 = sigma_a2;
    fit.sigma_e2 = sigma_e2;
    fit.h2 = sigma_a2 / (sigma_a2 + sigma_e2);
    fit.se_sigma_a2 = fit.se_sigma_e2 = fit.se_h2 = SPECTRAL_NAN;
    return fit;
}

}  // namespace

double spectral_variance_floor(double var_y) { return var_y > 0.01 ? 1e-10 * var_y : 1e-12; }

const char* spectral_step_method_label(StepMethod method) {
    switch (method) {
        case STEP_DEFAULT: return "default-ai (legacy AI update with positive clipping)";
        case STEP_LINE_SEARCH: return "line-search";
        case STEP_DOGLEG: return "dogleg";
        case STEP_MULTI_TRY: return "multi-try";
        case STEP_AI_HALVING: return "ai-halving";
        case STEP_GCTA_AI: return "gcta-ai";
    }
    return "default";
}

int clamp_negative_eigenvalues(Logger& log, Eigen::VectorXd& lambda) {
    int counted = 0;
    for (Eigen::Index i = 0; i < lambda.size(); ++i) {
        if (lambda[i] < COUNTED_NEGATIVE_EIGENVALUE) ++counted;
        if (lambda[i] < 0.0) lambda[i] = 0.0;
    }
    if (counted > 0) log.stream << "⚠️  " << counted << " negative eigenvalues adjusted to 0\n";
    return counted;
}

DenseSingleVarianceRecord spectral_fit_record(const SpectralFitResult& fit) {
    DenseSingleVarianceRecord record = make_dense_single_variance_record(
        fit.converged, fit.sigma_a2, fit.sigma_e2, fit.se_sigma_a2, fit.se_sigma_e2, fit.se_h2, fit.iterations);
    if (fit.runaway) record.valid = false;
    return record;
}

namespace {

// The scheme's step phase and table rows around the shared driver.
class SpectralLoop {
public:
    SpectralLoop(Logger& log, const SpectralSchemeStyle& style, const SpectralScale& scale, StepMethod method,
                 const SpectralLikelihood& evaluate_trial, const TraitScale& units)
        : out_(log.stream), style_(style), scale_(scale), units_(units), method_(method),
          selecting_(method == STEP_LINE_SEARCH || method == STEP_DOGLEG), evaluate_trial_(evaluate_trial) {}

    // The evaluation of the current point with its AI inverse and direction.
    RemlEvaluation evaluation(const SpectralPointFunction& evaluate_point, const Eigen::VectorXd& sigma) {
        const SpectralPoint point = evaluate_point(sigma[0], sigma[1]);
        AI_inv_ = invert_ai(point.AI, style_.small_pivot_inverse);
        RemlEvaluation e;
        e.ok = true;
        e.logL = point.logL;
        e.score = point.score;
        e.ai = point.AI;
        e.newton = AI_inv_ * point.score;
        return e;
    }

    RemlStepOutcome step(const RemlIterationStart& at) {
        RemlStepOutcome out;
        const int t = at.iter;
        if (!AI_inv_.allFinite() || !at.newton.allFinite()) {
            // A singular AI or a non-finite score gives no step to take.
            out_ << "⚠️  " << style_.method_word << " REML AI step is not finite at iteration " << t
                 << "; keeping previous variance components.\n";
            out.usable = false;
            return out;
        }
        if (selecting_) {
            if (method_ == STEP_DOGLEG) {
                const TrustRegionStep s = trust_region(at);
                take(s.accepted, s.sigma, s.logL, s.by_fallback ? s.fraction : s.scaled_length, out);
            } else {
                const LineSearchResult s = backtracking_line_search(at.sigma, at.newton, at.floors, at.E.logL, 0.0,
                                                                    line_search_skipping_the_floor(), at.trial);
                take(s.accepted, s.sigma, s.logL, s.fraction, out);
            }
            if (!out.accepted)
                out_ << "⚠️  " << style_.method_word << " REML "
                     << (method_ == STEP_DOGLEG ? "dogleg" : "line-search") << " step failed at iteration " << t
                     << "; keeping previous variance components.\n";
            return out;
        }
        // The legacy update; the row and the stop rule see the point it started from.
        const double floor = scale_.floor;
        const double next_a = legacy_update(at.sigma[0], at.newton[0], floor);
        const double next_e = legacy_update(at.sigma[1], at.newton[1], floor);
        if (legacy_point_climbs(next_a, next_e, at.E.logL, evaluate_trial_)) {
            take(true, Eigen::Vector2d(next_a, next_e), at.E.logL, 1.0, out);
            return out;
        }
        // Fall back on the dogleg in variance-scaled coordinates (with its line
        // search), whose trust region bounds the relative change.
        const TrustRegionStep s = trust_region(at);
        take(s.accepted, s.sigma, at.E.logL, 1.0, out);
        if (!out.accepted)
            out_ << "⚠️  " << style_.method_word << " REML AI step lowers the log-likelihood at iteration " << t
                 << " and no shorter step climbs; keeping previous variance components.\n";
        return out;
    }

    // The row, then the runaway check.
    RemlVerdict row(const RemlIterationReport& report) {
        const RemlStepOutcome& out = report.outcome;
        const bool moved_row = selecting_ && out.accepted;
        const double row_logL = moved_row ? out.logL : report.start.E.logL;
        row_a_ = moved_row ? out.sigma[0] : report.start.sigma[0];
        row_e_ = moved_row ? out.sigma[1] : report.start.sigma[1];
        print_row(out_, style_, units_, report.record.iter, row_logL, row_a_, row_e_, report.change, selecting_,
                  moved_row ? out.shown_step : 1.0);
        const Eigen::VectorXd& now = out.accepted ? out.sigma : report.start.sigma;
        if (ran_away(now[0], now[1], scale_)) {
            runaway_ = true;
            return RemlVerdict::Stop;
        }
        return RemlVerdict::FollowRules;
    }

    bool runaway() const { return runaway_; }
    double row_a() const { return row_a_; }
    double row_e() const { return row_e_; }
    const Eigen::Matrix2d& AI_inv() const { return AI_inv_; }

private:
    TrustRegionStep trust_region(const RemlIterationStart& at) {
        const TrustRegionStart start{at.sigma, at.floors, at.E.logL, at.E.score, at.E.ai, at.newton, at.free};
        return trust_region_.step(start, at.trial);
    }

    static void take(bool accepted, const Eigen::VectorXd& sigma, double logL, double shown, RemlStepOutcome& out) {
        out.accepted = accepted;
        if (!accepted) return;
        out.sigma = sigma;
        out.logL = logL;
        out.shown_step = shown;
    }

    std::ostream& out_;
    const SpectralSchemeStyle& style_;
    const SpectralScale& scale_;
    const TraitScale& units_;
    const StepMethod method_;
    const bool selecting_;
    const SpectralLikelihood& evaluate_trial_;
    // Its radius is set by the first dogleg call (also the legacy update's fallback).
    TrustRegionController trust_region_{trust_region_relative_capped_at_4()};
    Eigen::Matrix2d AI_inv_ = Eigen::Matrix2d::Zero();
    double row_a_ = 0.0, row_e_ = 0.0;
    bool runaway_ = false;
};

}  // namespace

SpectralFitResult run_spectral_ai_reml(Logger& log, const SpectralSchemeStyle& style, double sigma_a2,
                                       double sigma_e2, const SpectralScale& scale, int max_iter, StepMethod method,
                                       const SpectralPointFunction& evaluate_point,
                                       const SpectralLikelihood& evaluate_trial, const SpectralReport& report,
                                       const TraitScale& units) {
    std::ostream& out = log.stream;
    print_header(out, style);
    const int limit = dense_reml_iteration_limit(max_iter);
    // Rows printed so far: t.
    const auto runaway_ending = [&](int t, double a, double e) {
        out << "⚠️  " << style.method_word << " REML variance components ran away after " << t << " iterations"
            << " (sigma_a2 = " << detail::scientific_text(units.variance(a), 3) << ", sigma_e2 = "
            << detail::scientific_text(units.variance(e), 3)
            << ", var(y) = " << detail::scientific_text(units.variance(scale.var_y), 3)
            << "); the fit is not usable.\n";
        out << style.not_converged << limit << " iterations\n";
        return not_converged_ending(t, a, e, true);
    };
    if (ran_away(sigma_a2, sigma_e2, scale)) return runaway_ending(0, sigma_a2, sigma_e2);

    const RemlDriverSettings settings = dense_reml_driver_settings(
        max_iter, scale.floor, LoglChange::AbsoluteBetweenRows, style.tolerance, RejectedStep::StopAfterChangeTest);
    SpectralLoop loop(log, style, scale, method, evaluate_trial, units);
    const RemlDriverState state = run_reml_driver(
        [&](const Eigen::VectorXd& sigma, bool want_ai, int) {
            if (want_ai) return loop.evaluation(evaluate_point, sigma);
            RemlEvaluation e;
            e.ok = evaluate_trial(sigma[0], sigma[1], e.logL);
            return e;
        },
        Eigen::Vector2d(sigma_a2, sigma_e2), "HE", settings, [&](const RemlIterationStart& at) { return loop.step(at); },
        [&](const RemlIterationReport& r) { return loop.row(r); });
    const int t = state.iterations;
    if (loop.runaway()) return runaway_ending(t, state.sigma[0], state.sigma[1]);
    if (state.converged) {
        out << "\n✓ Converged at iter " << t << "\n";
        const SpectralFitResult fit = converged_ending(t, loop.row_a(), loop.row_e(), loop.AI_inv());
        report(fit);
        return fit;
    }
    out << style.not_converged << limit << " iterations\n";
    return not_converged_ending(t, state.sigma[0], state.sigma[1]);
}

}  // namespace quennix
