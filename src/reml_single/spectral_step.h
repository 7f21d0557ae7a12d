#pragma once
// Step selection of the spectral REML methods (eigen and low-rank): turns one
// average-information step into an accepted new pair of variance components by
// a trust-region dogleg in variance-scaled coordinates, falling back to a
// backtracking line search along the full AI step, or reports that no
// acceptable pair was found. Prints nothing and throws nothing.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

#include "reml_single/reml_enums.h"
#include "reml_single/dense_dogleg.h"

namespace quennix {

struct DenseUniStepSelection {
    bool accepted = false;
    double sigma_a2 = 0.0;
    double sigma_e2 = 0.0;
    double logL = 0.0;
    // Dogleg: scaled length of the accepted step; line search: the step
    // fraction; 0 when nothing was accepted.
    double step = 0.0;
};

namespace spectral_step_detail {

constexpr int DOGLEG_TRIES = 12;
constexpr int LINE_SEARCH_FRACTIONS = 20;
constexpr double MIN_PREDICTED_GAIN = 1e-12;
constexpr double ACCEPT_RATIO = 1e-4;
constexpr double GROW_RATIO = 0.75;
constexpr double MAX_RADIUS = 4.0;
constexpr double MIN_FIRST_RADIUS = 0.25;
constexpr double SMALLEST_RADIUS = 1e-12;
constexpr double FLOOR_APPROACH = 0.95;  // a falling variance moves at most this share of the way to the floor
constexpr double LINE_SEARCH_SLACK = 1e-8;

// Backtracking along delta: t = 1, 1/2, ..., 2^-19; a trial at or below the
// floor is skipped without evaluation.
template <typename Evaluator>
bool line_search(const Eigen::Vector2d& delta, double sigma_a2, double sigma_e2, double logL, double floor,
                 Evaluator& evaluate, DenseUniStepSelection& out) {
    double t = 1.0;
    for (int i = 0; i < LINE_SEARCH_FRACTIONS; ++i, t *= 0.5) {
        const double a = sigma_a2 + t * delta[0];
        const double e = sigma_e2 + t * delta[1];
        if (!(a > floor) || !(e > floor)) continue;
        double trial = -std::numeric_limits<double>::infinity();
        if (!evaluate(a, e, trial)) continue;
        if (trial >= logL - LINE_SEARCH_SLACK) {
            out = {true, a, e, trial, t};
            return true;
        }
    }
    return false;
}

}  // namespace spectral_step_detail

// method: STEP_DOGLEG runs the dogleg with the line-search fallback,
// STEP_LINE_SEARCH the line search alone; any other value returns the current
// point unaccepted. AI and score are ordered (sigma_a2, sigma_e2); delta is
// AI^-1 score. `radius` is the caller's trust radius (NaN when unset), read and
// updated only by the dogleg. `evaluate(sigma_a2, sigma_e2, logL&) -> bool`
// gives the REML log-likelihood of a trial pair or refuses it.
template <typename Evaluator>
DenseUniStepSelection select_dense_uni_ai_step(StepMethod method, const Eigen::Matrix2d& AI,
                                               const Eigen::Vector2d& score, const Eigen::Vector2d& delta,
                                               double sigma_a2, double sigma_e2, double logL, double floor,
                                               double& radius, Evaluator& evaluate) {
    using namespace spectral_step_detail;
    DenseUniStepSelection out{false, sigma_a2, sigma_e2, logL, 0.0};
    if (method == STEP_LINE_SEARCH) {
        line_search(delta, sigma_a2, sigma_e2, logL, floor, evaluate, out);
        return out;
    }
    if (method != STEP_DOGLEG) return out;

    // Scaled coordinates: z = D^-1 s with D = diag(|sigma|) floored.
    const double d_a = std::max(std::abs(sigma_a2), floor);
    const double d_e = std::max(std::abs(sigma_e2), floor);
    const Eigen::Vector2d g(d_a * score[0], d_e * score[1]);
    Eigen::Matrix2d B;
    B << d_a * d_a * AI(0, 0), d_a * d_e * AI(0, 1), d_e * d_a * AI(1, 0), d_e * d_e * AI(1, 1);
    B = (0.5 * (B + B.transpose())).eval();

    if (!(radius > 0.0)) {
        const double newton = Eigen::Vector2d(delta[0] / d_a, delta[1] / d_e).norm();
        radius = std::isnan(newton) ? MIN_FIRST_RADIUS : std::min(std::max(newton, MIN_FIRST_RADIUS), MAX_RADIUS);
    }
    const double limit_a = FLOOR_APPROACH * (floor - sigma_a2);
    const double limit_e = FLOOR_APPROACH * (floor - sigma_e2);

    for (int attempt = 0; attempt < DOGLEG_TRIES; ++attempt) {
        const double r = radius;
        const DenseUniDoglegStep dl = compute_dense_uni_plain_dogleg_step(B, g, r);
        if (dl.ok && dl.predicted_increase > MIN_PREDICTED_GAIN) {
            Eigen::Vector2d z = dl.step;
            const double s_a = d_a * z[0], s_e = d_e * z[1];
            double clip = 1.0;
            if (s_a < 0.0) clip = std::min(clip, limit_a / s_a);
            if (s_e < 0.0) clip = std::min(clip, limit_e / s_e);
            if (clip > 0.0) {
                z *= clip;
                const double gain = g.dot(z) - 0.5 * z.dot(B * z);
                if (gain > MIN_PREDICTED_GAIN) {
                    const double a = sigma_a2 + d_a * z[0];
                    const double e = sigma_e2 + d_e * z[1];
                    double trial = -std::numeric_limits<double>::infinity();
                    if (evaluate(a, e, trial)) {
                        const double rho = (trial - logL) / gain;
                        if (rho > ACCEPT_RATIO) {
                            const double length = z.norm();
                            if (rho > GROW_RATIO || length >= 0.8 * r)
                                radius = std::min(std::max(2.0 * length, r), MAX_RADIUS);
                            out = {true, a, e, trial, length};
                            return out;
                        }
                    }
                }
            }
        }
        // A rejected try shrinks the region.
        radius = r > 4.0 * SMALLEST_RADIUS ? r / 4.0 : SMALLEST_RADIUS;
    }
    line_search(delta, sigma_a2, sigma_e2, logL, floor, evaluate, out);
    return out;
}

}  // namespace quennix
