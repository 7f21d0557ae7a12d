#pragma once
// The multi-component engines' settings of the shared REML driver
// (numerics/reml_driver.h) over K + 1 variance components (K kernels, residual
// last): floors, the active set, the stop rules and the step phases (the
// trust-region dogleg, the backtracking line search, or the damped AI update
// without trial evaluations). They write nothing to the log and throw nothing
// of their own.
#include <Eigen/Dense>

#include <functional>
#include <string>

#include "numerics/reml_driver.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

// One evaluation (see RemlEvaluator).
using MultiREMLEvalFn = RemlEvaluator;

// What a failed start-of-iteration evaluation does.
enum class MultiREMLFailedStart {
    DoubleResidual,  // exact evaluations: double the residual and try the next iteration
    Stop,            // the others: leave the loop
};

struct MultiREMLDriverSettings {
    int K = 0;                 // number of kernels; component K is the residual
    int max_iter = 30;         // at least 3 iterations run whatever is asked
    double Vp = 1.0;           // phenotypic variance: the scale of the parameter-change test
    double genetic_floor = 0;  // lower bound of components 0 .. K-1
    double residual_floor = 0; // lower bound of component K
    double active_threshold = 0;
    MultiREMLFailedStart on_failed_start = MultiREMLFailedStart::Stop;
    // Stochastic evaluations accept trials up to 1e-4 (|logL| + 1) below the start.
    bool stochastic_slack = false;
    // Above 0 (exact evaluations): the change tests converge only when the
    // iteration's Newton step promised a gain below this (RemlStopRules).
    double newton_gain_tol = 0.0;
    // Hold a component at the boundary whose Newton step leaves it (RemlDriverSettings).
    bool hold_when_newton_leaves = false;
    // K positive scales (empty: all 1): the driver's parameter of kernel k is
    // sigma_k * kernel_scale[k], as if the kernel were divided by it, so every
    // floor, radius and tolerance above is in units of a kernel with mean
    // diagonal near 1. Start values, returned sigma and trace stay in the
    // kernels' own units.
    Eigen::VectorXd kernel_scale;
};

// Deterministic evaluations (exact, low-rank) resolve the log-likelihood to
// rounding: their fits stop only once the Newton step promises less than this
// gain, as well as changing logL by less than 1e-6 of it (at |logL| ~ 1000 that
// alone stopped 0.2 SE short of the optimum).
constexpr double MULTI_REML_DETERMINISTIC_NEWTON_GAIN_TOL = 1e-8;

// The floors and the active-set threshold of the dense multi-component engines:
// floor Vp 1e-8 when Vp >= 1e-4, else 1e-12; threshold max(10 floor, 1e-5 Vp).
double multi_reml_component_floor(double Vp);
double multi_reml_active_threshold(double Vp);

// The settings a multi-component entry starts from: K kernels, the iteration
// limit, and the floors and active-set threshold above for the phenotypic
// variance Vp (the other fields at their defaults).
MultiREMLDriverSettings multi_reml_entry_settings(int K, int max_iter, double Vp);

// The start label of every entry.
extern const char* const MULTI_REML_HE_START_LABEL;  // "OLS-residual HE"

// The shared driver's settings for these: floors, active set, stop rules
// (relative change of logL below 1e-6 from iteration 3, of sigma below 1e-7 from
// iteration 5, a rejected step converged only with |free score| < 1e-3, at the
// last iteration relative change below 1e-5 or |score| < 1e-3).
RemlDriverSettings multi_reml_driver_settings(const MultiREMLDriverSettings& settings);

// Projected AI trust-region dogleg. Trace records have an empty step label.
MultiREMLFitState run_multi_reml_dogleg_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                               const std::string& label, const MultiREMLDriverSettings& settings);

// Backtracking line search on the capped Newton step with a diagonal fallback;
// step labels "line_search", "diag_fallback", "line_search_rejected".
MultiREMLFitState run_multi_reml_linesearch_driver(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                                   const std::string& label,
                                                   const MultiREMLDriverSettings& settings);

// The damped AI update: every iteration moves to sigma + f delta (f = 0.316
// while the log-likelihood still changes by more than 1, else 1) without trial
// evaluations; step labels "gcta_damped_ai" and "gcta_ai".
MultiREMLFitState run_multi_reml_damped_ai(const MultiREMLEvalFn& eval, const Eigen::VectorXd& sigma0,
                                           const std::string& label, const MultiREMLDriverSettings& settings);

}  // namespace quennix
