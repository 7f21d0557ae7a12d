#pragma once
// Backtracking line search of a variance-component REML step: from sigma along
// a direction, the fractions t = 1, 1/2, 1/4, ... until a trial point keeps the
// log-likelihood (up to a slack). The settings say how the direction is
// shortened first and which trial points are skipped without evaluation.
#include <Eigen/Dense>

#include <functional>
#include <limits>

namespace quennix {

// Evaluates the log-likelihood at a trial point; false when it cannot (the
// point is refused, a factorisation fails, or the value is not finite).
using RemlTrialFn = std::function<bool(const Eigen::VectorXd& sigma, double& logL)>;

struct LineSearchSettings {
    int fractions = 20;   // t = 1, 1/2, ..., 2^-(fractions - 1)
    double slack = 0.0;   // a trial may end this far below the start
    // The direction is scaled down so that no component changes by more than
    // this share of max(|sigma_i|, floor_i).
    double max_relative_change = std::numeric_limits<double>::infinity();
    // Above 0: the direction is shortened so a falling component covers at most
    // this share of its distance to the floor (none left: no trial at all).
    double floor_approach = 0.0;
    // Above 0: when a variance the whole step would take below its floor is
    // already within this multiple of its floor, the direction is kept whole
    // and trial points are raised to the floors instead (that variance stops on
    // its floor rather than holding every other component to a creep).
    double project_within = 0.0;
    // A trial with a component below its floor, or one the direction moves at or
    // below it, is not evaluated.
    bool skip_at_floor = false;
    bool clamp = false;          // trial points are raised to the floors
};

// 20 fractions, 1e-8 slack, trials at the floor skipped: the Direct and the
// spectral (eigen, low-rank) methods.
LineSearchSettings line_search_skipping_the_floor();
// `fractions` fractions, slack `slack`, every trial evaluated (the evaluation
// refuses what it cannot take): Cholesky (8, 1e-9) and PCG-SLQ (6, 1e-8).
LineSearchSettings line_search_evaluating_every_trial(int fractions, double slack);
// The multi-component Newton search: 20 fractions, no component more than
// doubled or cut by more than its size, 95 % of the way to a floor at most,
// trial points clamped.
LineSearchSettings line_search_capped_newton();
// The multi-component diagonal fallback: 10 fractions of score_i / AI_ii with
// no component changed by more than half its size, clamped.
LineSearchSettings line_search_diagonal_fallback();

// The settings with the direction shortened so that a falling variance covers
// at most `approach` of its distance to its floor, or, when that variance is
// already within `project_within` times its floor, with trial points raised to
// the floors (a projected step: the variance stops on its floor, to be held
// there, and the others take their whole step). Either way a joint step that
// overshoots the boundary no longer fails every fraction.
LineSearchSettings approaching_the_floor(LineSearchSettings settings, double approach, double project_within);

struct LineSearchResult {
    bool accepted = false;
    Eigen::VectorXd sigma;  // the accepted point
    double logL = -std::numeric_limits<double>::infinity();
    double fraction = 0.0;  // its t
};

// `extra_slack` is added to the settings' slack (the stochastic evaluations'
// allowance). A NaN log-likelihood never passes.
LineSearchResult backtracking_line_search(const Eigen::VectorXd& sigma, Eigen::VectorXd direction,
                                          const Eigen::VectorXd& floors, double logL, double extra_slack,
                                          const LineSearchSettings& settings, const RemlTrialFn& trial);

}  // namespace quennix
