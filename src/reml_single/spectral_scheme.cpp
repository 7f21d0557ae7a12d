#include "reml_single/spectral_scheme.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/number_text.h"
#include "reml_single/spectral_step.h"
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
// never below the floor.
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
// (up to the line search's slack); a point on the floor is judged just above
// it, where the evaluator accepts it.
bool legacy_point_climbs(double next_a, double next_e, double logL, double floor,
                         const SpectralLikelihood& evaluate_trial) {
    const double above_floor = std::nextafter(floor, std::numeric_limits<double>::infinity());
    double trial = -std::numeric_limits<double>::infinity();
    return evaluate_trial(std::max(next_a, above_floor), std::max(next_e, above_floor), trial) &&
           std::isfinite(trial) && trial >= logL - spectral_step_detail::LINE_SEARCH_SLACK;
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

void print_row(std::ostream& out, const SpectralSchemeStyle& style, int t, double logL, double sigma_a2,
               double sigma_e2, double change, bool show_step, double step) {
    const std::size_t width = static_cast<std::size_t>(style.variance_width);
    out << right_aligned(std::to_string(t), 6) << right_aligned(detail::fixed_text(logL, 4), 18)
        << right_aligned(detail::fixed_text(sigma_a2, style.variance_decimals), width)
        << right_aligned(detail::fixed_text(sigma_e2, style.variance_decimals), width)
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

SpectralFitResult run_spectral_ai_reml(Logger& log, const SpectralSchemeStyle& style, double sigma_a2,
                                       double sigma_e2, const SpectralScale& scale, int max_iter, StepMethod method,
                                       const SpectralPointFunction& evaluate_point,
                                       const SpectralLikelihood& evaluate_trial, const SpectralReport& report) {
    std::ostream& out = log.stream;
    print_header(out, style);
    const double floor = scale.floor;
    // Rows printed so far: t.
    const auto runaway_ending = [&](int t) {
        out << "⚠️  " << style.method_word << " REML variance components ran away after " << t << " iterations"
            << " (sigma_a2 = " << detail::scientific_text(sigma_a2, 3) << ", sigma_e2 = "
            << detail::scientific_text(sigma_e2, 3) << ", var(y) = " << detail::scientific_text(scale.var_y, 3)
            << "); the fit is not usable.\n";
        out << style.not_converged << dense_reml_iteration_limit(max_iter) << " iterations\n";
        return not_converged_ending(t, sigma_a2, sigma_e2, true);
    };

    const int limit = dense_reml_iteration_limit(max_iter);
    const bool selecting = method == STEP_LINE_SEARCH || method == STEP_DOGLEG;
    double previous_logL = -std::numeric_limits<double>::infinity();
    double radius = SPECTRAL_NAN;  // set by the first dogleg call (also the legacy update's fallback)

    if (ran_away(sigma_a2, sigma_e2, scale)) return runaway_ending(0);
    for (int t = 1;; ++t) {
        const SpectralPoint point = evaluate_point(sigma_a2, sigma_e2);
        const Eigen::Matrix2d AI_inv = invert_ai(point.AI, style.small_pivot_inverse);
        const Eigen::Vector2d delta = AI_inv * point.score;

        double row_logL = point.logL, row_a = sigma_a2, row_e = sigma_e2, shown_step = 1.0;
        bool step_failed = false;
        bool usable_ai = AI_inv.allFinite() && delta.allFinite();
        if (!usable_ai) {
            // A singular AI or a non-finite score gives no step to take.
            out << "⚠️  " << style.method_word << " REML AI step is not finite at iteration " << t
                << "; keeping previous variance components.\n";
            step_failed = true;
        } else if (selecting) {
            const DenseUniStepSelection sel = select_dense_uni_ai_step(
                method, point.AI, point.score, delta, sigma_a2, sigma_e2, point.logL, floor, radius, evaluate_trial);
            if (sel.accepted) {
                sigma_a2 = row_a = sel.sigma_a2;
                sigma_e2 = row_e = sel.sigma_e2;
                row_logL = sel.logL;
                shown_step = sel.step;
            } else {
                out << "⚠️  " << style.method_word << " REML "
                    << (method == STEP_DOGLEG ? "dogleg" : "line-search") << " step failed at iteration " << t
                    << "; keeping previous variance components.\n";
                step_failed = true;
            }
        } else {
            // The row shows the point at which logL was evaluated.
            const double next_a = legacy_update(sigma_a2, delta[0], floor);
            const double next_e = legacy_update(sigma_e2, delta[1], floor);
            if (legacy_point_climbs(next_a, next_e, point.logL, floor, evaluate_trial)) {
                sigma_a2 = next_a;
                sigma_e2 = next_e;
            } else {
                // Fall back on the dogleg in variance-scaled coordinates (with
                // its line search), whose trust region bounds the relative change.
                const DenseUniStepSelection sel = select_dense_uni_ai_step(
                    STEP_DOGLEG, point.AI, point.score, delta, sigma_a2, sigma_e2, point.logL, floor, radius,
                    evaluate_trial);
                if (sel.accepted) {
                    sigma_a2 = sel.sigma_a2;
                    sigma_e2 = sel.sigma_e2;
                } else {
                    out << "⚠️  " << style.method_word << " REML AI step lowers the log-likelihood at iteration " << t
                        << " and no shorter step climbs; keeping previous variance components.\n";
                    step_failed = true;
                }
            }
        }

        const double change = std::abs(row_logL - previous_logL);
        print_row(out, style, t, row_logL, row_a, row_e, change, selecting, shown_step);
        if (ran_away(sigma_a2, sigma_e2, scale)) return runaway_ending(t);

        // A change that is not a finite number never counts as convergence.
        if (usable_ai && t >= MIN_REML_ITERATIONS && std::isfinite(change) && change < style.tolerance) {
            out << "\n✓ Converged at iter " << t << "\n";
            const SpectralFitResult fit = converged_ending(t, row_a, row_e, AI_inv);
            report(fit);
            return fit;
        }
        if (step_failed || t + 1 > limit) {
            out << style.not_converged << limit << " iterations\n";
            return not_converged_ending(t, sigma_a2, sigma_e2);
        }
        previous_logL = row_logL;
    }
}

}  // namespace quennix
