/*
 * Looks for the next variance pair by trying candidates through the caller's evaluator and
 * committing the first one whose log-likelihood passes the active rule. The dogleg works in steps
 * relative to the current variances and adapts a radius that the caller keeps between calls. If
 * all its tries fail, or another method was requested, the Newton direction is halved until a
 * trial passes. A false return means that no trial was committed.
 */
#include "reml_single/pcg_slq_step.h"

#include <algorithm>
#include <cmath>

#include "reml_single/dense_dogleg.h"

namespace quennix {

namespace {

bool line_search(const PcgSlqStepRequest& at, const PcgSlqTrialEvaluator& evaluate_trial, PcgSlqPoint& next) {
    double fraction = 1.0;
    // Six tries take fractions 1, 1/2, 1/4 down to 1/32 of the Newton step.
    for (int t = 0; t < PCG_SLQ_LINE_SEARCH_TRIES; ++t, fraction *= 0.5) {
        const double sa2 = at.current.sa2 + fraction * at.delta(0);
        const double se2 = at.current.se2 + fraction * at.delta(1);
        PcgSlqTrial trial = evaluate_trial(sa2, se2);
        // Written so that a NaN log-likelihood fails the test.
        if (trial.ok && trial.logL >= at.logL - PCG_SLQ_LINE_SEARCH_SLACK) {
            commit_trial(sa2, se2, std::move(trial), next);
            return true;
        }
    }
    return false;
}

double first_radius(const Eigen::Vector2d& scaled_newton) {
    const double norm = scaled_newton.norm();
    // std::min and std::max would both pass a NaN first argument through, so it is replaced by the
    // largest radius here.
    const double capped = std::isnan(norm) ? PCG_SLQ_MAX_RADIUS : std::min(norm, PCG_SLQ_MAX_RADIUS);
    return std::max(capped, PCG_SLQ_MIN_START_RADIUS);
}

bool dogleg(const PcgSlqStepRequest& at, double& radius, const PcgSlqTrialEvaluator& evaluate_trial,
            PcgSlqPoint& next) {
    const double sa2 = at.current.sa2, se2 = at.current.se2;
    // A scaled step of 0.5 changes a variance by half its size; gradient and AI matrix are scaled
    // to match.
    const Eigen::Vector2d d(std::max(std::abs(sa2), 1e-12), std::max(std::abs(se2), 1e-12));
    const Eigen::Vector2d g = d.cwiseProduct(at.score);
    Eigen::Matrix2d B = d.asDiagonal() * at.AI * d.asDiagonal();
    B = (0.5 * (B + B.transpose())).eval();

    double r = radius;
    for (int t = 0; t < PCG_SLQ_DOGLEG_TRIES; ++t) {
        const DenseUniDoglegStep step = compute_dense_uni_plain_dogleg_step(B, g, r);
        bool accepted = false;
        if (step.ok && step.scaled_step_norm > 1e-12) {
            // Shorten the step so that a decreasing component keeps 1% of its value.
            const Eigen::Vector2d u = d.cwiseProduct(step.step);
            double c = 1.0;
            // With sa2 = 0.5 and a proposed change of -1, c becomes 0.495 and the trial sa2 is
            // 0.005.
            if (u(0) < 0.0) c = std::min(c, -0.99 * sa2 / u(0));
            if (u(1) < 0.0) c = std::min(c, -0.99 * se2 / u(1));
            if (c > 0.0) {  // also false for NaN
                const Eigen::Vector2d p = c * step.step;
                const double predicted = g.dot(p) - 0.5 * p.dot(B * p);
                if (predicted > 1e-12) {
                    const double sa2_t = sa2 + d(0) * p(0), se2_t = se2 + d(1) * p(1);
                    PcgSlqTrial trial = evaluate_trial(sa2_t, se2_t);
                    // Actual gain over the gain the quadratic model predicts; the test above keeps
                    // the divisor positive.
                    const double rho = trial.ok ? (trial.logL - at.logL) / predicted : 0.0;
                    if (trial.ok && rho > PCG_SLQ_ACCEPT_RATIO) {
                        commit_trial(sa2_t, se2_t, std::move(trial), next);
                        const double p_norm = p.norm();
                        // Growth follows the shortened step: at r = 1 a step of norm 0.9 gives
                        // 1.8, while one of 0.3 leaves 1.
                        if (rho > 0.75 || p_norm >= 0.8 * r) r = std::min(std::max(r, 2.0 * p_norm), PCG_SLQ_MAX_RADIUS);
                        accepted = true;
                    }
                }
            }
        }
        if (accepted) {
            radius = r;
            return true;
        }
        // Also reached when no trial was evaluated, so the next try differs until the minimum
        // radius is hit.
        r = r > 4.0 * PCG_SLQ_MIN_RADIUS ? r / 4.0 : PCG_SLQ_MIN_RADIUS;
    }
    // The shrunken radius is kept even on failure, so the next dogleg call starts from it.
    radius = r;
    return false;
}

}  // namespace

bool select_pcg_slq_step(const PcgSlqStepRequest& at, int step_method, std::optional<double>& trust_radius,
                         const PcgSlqTrialEvaluator& evaluate_trial, PcgSlqPoint& next) {
    next.pair = at.current;
    next.logL = at.logL;
    if (step_method == STEP_DOGLEG) {
        if (!trust_radius) {
            const Eigen::Vector2d scaled_newton(at.delta(0) / std::max(std::abs(at.current.sa2), 1e-12),
                                                at.delta(1) / std::max(std::abs(at.current.se2), 1e-12));
            trust_radius = first_radius(scaled_newton);
        }
        if (dogleg(at, *trust_radius, evaluate_trial, next)) return true;
    }
    return line_search(at, evaluate_trial, next);
}

}  // namespace quennix
