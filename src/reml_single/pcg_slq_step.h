#pragma once
// Step control of the PCG-SLQ REML method: from the current pair, its score,
// AI matrix and Newton direction, find an acceptable next pair by a
// trust-region dogleg in scaled coordinates (step method 2, with a backtracking
// line search as fallback) or by the line search alone (every other method).
// A decreasing component may not fall below 1% of its current value in a
// dogleg step; the line search leaves such trials to the evaluator to refuse.
#include <Eigen/Dense>

#include <functional>
#include <optional>

#include "reml_single/pcg_slq_operators.h"

namespace quennix {

struct PcgSlqStepRequest {
    VariancePair current;
    double logL = 0.0;       // at the current pair
    Eigen::Vector2d score;   // at the current pair
    Eigen::Matrix2d AI;      // symmetric, ridged
    Eigen::Vector2d delta;   // AI^-1 score
};

// Evaluates a trial pair (ok false for a pair it refuses).
using PcgSlqTrialEvaluator = std::function<PcgSlqTrial(double sa2, double se2)>;

// Settings of the two rules.
constexpr int PCG_SLQ_DOGLEG_TRIES = 12;
constexpr double PCG_SLQ_MAX_RADIUS = 4.0;
constexpr double PCG_SLQ_MIN_START_RADIUS = 0.25;
constexpr double PCG_SLQ_MIN_RADIUS = 1e-12;
constexpr double PCG_SLQ_ACCEPT_RATIO = 1e-4;
constexpr int PCG_SLQ_LINE_SEARCH_TRIES = 6;
constexpr double PCG_SLQ_LINE_SEARCH_SLACK = 1e-8;

// Returns true when a trial was accepted; `next` then holds it (committed by
// commit_trial). Before the first trial next's pair and logL are set to the
// current ones; when nothing is accepted, nothing else of `next` is written.
// `trust_radius` is the method's, kept across iterations: unset until the
// first dogleg iteration, changed only by the dogleg.
bool select_pcg_slq_step(const PcgSlqStepRequest& at, int step_method, std::optional<double>& trust_radius,
                         const PcgSlqTrialEvaluator& evaluate_trial, PcgSlqPoint& next);

}  // namespace quennix
