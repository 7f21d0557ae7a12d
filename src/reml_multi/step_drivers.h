#pragma once
// The step controllers that maximise a REML log-likelihood over K + 1 variance
// components (K kernels, residual last), shared by every engine: one
// evaluation with score and average information (AI) per iteration, components
// at their floor whose score pushes them down held (the active set), then a
// step on the free components: a trust-region dogleg, a backtracking line
// search, or the damped AI update without trial evaluations. The first two
// share one skeleton (evaluation, free system, trace record, stop rules, final
// evaluation); they write nothing to the log and throw nothing of their own.
#include <Eigen/Dense>

#include <functional>
#include <string>

#include "reml_multi/multi_reml_records.h"

namespace quennix {

// One evaluation: (sigma, want the score and AI, probe count) -> record. The
// probe count is 0 at the start of an iteration (the evaluation picks its own),
// the start evaluation's probes_used for trial points, and the last trace
// record's for the final evaluation; deterministic evaluations ignore it.
using MultiREMLEvalFn = std::function<MultiREMLEvalCommon(const Eigen::VectorXd& sigma, bool want_ai, int probes)>;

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
};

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
