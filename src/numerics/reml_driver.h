#pragma once
// The driver skeleton every average-information REML fit runs: per iteration
// one evaluation with score and AI, the components held at their floor (the
// active set), a step phase on the free ones, a record, the stop rules; after
// the loop one evaluation at the returned point. A model supplies the
// evaluation, its floors and the step phase (a trust region, a line search or a
// rule of its own); the rules in which models differ are settings. The driver
// writes nothing; a model that prints an iteration table prints its rows from
// the observer.
#include <Eigen/Dense>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "numerics/line_search.h"
#include "numerics/trust_region.h"

namespace quennix {

// One evaluation at a given sigma.
struct RemlEvaluation {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::VectorXd score;   // d logL / d sigma; empty unless asked for
    Eigen::MatrixXd ai;      // average information; empty unless asked for
    Eigen::VectorXd newton;  // optional: the model's own Newton direction AI^-1 score (else the driver's ridged solve)
    double mc_logL_se = 0.0;
    double mc_score_se_max = 0.0;
    int probes_used = 0;
    bool probe_cap_reached = false;
};

// (sigma, want the score and AI, probe count) -> evaluation. The probe count is
// 0 at the start of an iteration (the evaluation picks its own), the start
// evaluation's probes_used for trial points, and the last record's for the
// final evaluation; deterministic evaluations ignore it.
using RemlEvaluator = std::function<RemlEvaluation(const Eigen::VectorXd& sigma, bool want_ai, int probes)>;

// evaluate(sigma, want_ai, probes), with a non-finite log-likelihood (or, when
// asked for, score or AI) turned into a failed evaluation: NaN must never look
// like progress or convergence.
RemlEvaluation checked_reml_evaluation(const RemlEvaluator& evaluate, const Eigen::VectorXd& sigma, bool want_ai,
                                       int probes);

// One iteration as recorded.
struct RemlIterationRecord {
    int iter = 0;                // from 1
    double logL = 0.0;           // at the iterate the iteration started from
    Eigen::VectorXd sigma;       // the components at the start of the iteration
    double dLogL = 0.0;          // log-likelihood change the controller recorded
    double NRfrac = 0.0;         // Newton fraction, step fraction or damping factor
    double rho = std::numeric_limits<double>::quiet_NaN();           // actual / predicted gain
    double trust_radius = std::numeric_limits<double>::quiet_NaN();  // radius of the accepted trial
    double mc_logL_se = 0.0;
    double mc_score_se_max = 0.0;
    int probes_used = 0;
    double score_norm = 0.0;
    int active_count = 0;        // components held at the lower boundary
    bool accepted = false;
    std::string step_label;
};

// The outcome of one driver run.
struct RemlDriverState {
    bool ok = false;  // some evaluation succeeded; a caller that finds it false fails the fit
    bool converged = false;
    int iterations = 0;
    double logL = -std::numeric_limits<double>::infinity();
    double score_norm = std::numeric_limits<double>::infinity();
    std::string label;  // names the start values
    Eigen::VectorXd sigma;
    std::vector<RemlIterationRecord> trace;
};

// A model whose parameters are not a box of floors (a covariance bounded by
// its variances) says so here; an empty member keeps the driver's own rule.
struct RemlParameterPolicy {
    // Every point evaluated (iteration start, trial, final) is this of the point asked for.
    std::function<Eigen::VectorXd(const Eigen::VectorXd&)> project;
    // The held components (1) at sigma with this score, instead of the
    // threshold-and-downward-score rule.
    std::function<Eigen::VectorXi(const Eigen::VectorXd& sigma, const Eigen::VectorXd& score)> held;
    // The feasible share in [0, 1] of a step, instead of the floors' rule; the
    // trust region's fallback direction is scaled by it too.
    std::function<double(const Eigen::VectorXd& sigma, const Eigen::VectorXd& step)> feasible_scale;
};

// The start of one iteration, as the step phase sees it.
struct RemlIterationStart {
    int iter = 0;
    RemlEvaluation E;
    Eigen::VectorXd sigma;   // held components on their floor when the settings say so
    Eigen::VectorXd floors;
    Eigen::VectorXi held;
    std::vector<int> free;
    Eigen::VectorXd score_free;
    // m long, 0 at held components: the model's own direction when every
    // component is free, else the projected one (the free components' AI system).
    Eigen::VectorXd newton;
    double slack = 0.0;
    RemlTrialFn trial;       // the evaluation at a trial point (no score or AI)
    const RemlParameterPolicy* policy = nullptr;  // the settings' policy
};

struct RemlStepOutcome {
    bool accepted = false;
    // False: the phase found no usable step direction; the iteration never
    // counts as converged.
    bool usable = true;
    Eigen::VectorXd sigma;  // the point to move to
    double logL = 0.0;      // its log-likelihood as the stop rules see it
    double nr_frac = 0.0;
    double rho = std::numeric_limits<double>::quiet_NaN();
    double trust_radius = std::numeric_limits<double>::quiet_NaN();
    double shown_step = 0.0;  // what a table shows as the step: a fraction or a length
    std::string label;
    // A phase that moves without evaluating the new point may record its own
    // change of log-likelihood (else new - start when accepted, 0 otherwise),
    // and components it put on a floor count as active.
    std::optional<double> recorded_dLogL;
    int raised_to_floor = 0;
};

using RemlStepPhase = std::function<RemlStepOutcome(const RemlIterationStart&)>;

// What a failed start-of-iteration evaluation does.
enum class FailedEvaluation {
    DoubleLastComponent,  // double the last component (the residual) and try the next iteration
    Stop,                 // leave the loop
};

// How the change of log-likelihood of an iteration is measured.
enum class LoglChange {
    RelativeWithinIteration,  // |logL(new) - logL(start)| / (|logL(start)| + 1e-12); 0 for a rejected step
    AbsoluteBetweenRows,      // |row logL - previous row logL|, the row's the accepted one or else the start's
};

// What a rejected step does.
enum class RejectedStep {
    StopConvergedIfScoreSmall,  // from the first tested iteration: stop, converged when |free score| < score_tol
    StopAfterChangeTest,        // the change test first, then stop unconverged
    // Go on; the change counts as 0, so from the first tested iteration a
    // rejected step passes the change test and ends the fit as converged (the
    // Cholesky method's rule) unless the observer decides otherwise.
    Continue,
};

struct RemlStopRules {
    int first_test = 3;  // the tests apply from this iteration on
    LoglChange measure = LoglChange::RelativeWithinIteration;
    double logl_tol = 1e-6;
    // Relative change of the components |sigma_new - sigma| / (max(Vp, 1e-12) + |sigma|)
    // below this from iteration sigma_test_from converges; 0: not tested.
    double sigma_tol = 0.0;
    int sigma_test_from = 5;
    RejectedStep on_rejected = RejectedStep::StopConvergedIfScoreSmall;
    double score_tol = 1e-3;
    // At the last iteration: converged when the change is below this or the
    // score norm below score_tol; 0: not tested.
    double last_iteration_logl_tol = 0.0;
    // Above 0: the change and component tests converge only when the Newton
    // step from the iteration's start also promised a gain s' AI^-1 s / 2 (free
    // components) below this, in log-likelihood units: a relative change of
    // logL can be small while the optimum is still several steps away.
    double newton_gain_tol = 0.0;
};

// What the observer says after seeing an iteration.
enum class RemlVerdict { FollowRules, Converged, Stop };

// Everything an iteration produced, for the observer.
struct RemlIterationReport {
    const RemlIterationStart& start;
    const RemlStepOutcome& outcome;
    const RemlIterationRecord& record;
    double change;  // as the stop rules measured it
};

using RemlObserver = std::function<RemlVerdict(const RemlIterationReport&)>;

struct RemlDriverSettings {
    int max_iter = 30;         // at least min_iterations run whatever is asked
    int min_iterations = 3;
    double Vp = 1.0;           // phenotypic variance: the scale of the component-change test
    Eigen::VectorXd floors;    // lower bounds of the components, m long
    bool clamp_start = true;   // raise the start values to the floors
    // Components at or below this whose score pushes them down are held; -inf
    // holds none.
    double active_threshold = -std::numeric_limits<double>::infinity();
    // Held components are put on their floor: the step phase starts from that
    // point, every trial keeps them there and so does the point moved to. A
    // component on its floor whose score turns upward is free again.
    bool hold_on_floor = false;
    // Also held: a component at or below active_threshold whose Newton step on
    // the free system points below it, even with an upward score.
    bool hold_when_newton_leaves = false;
    FailedEvaluation on_failed_start = FailedEvaluation::Stop;
    // Trials may end this share of (|logL| + 1) below the start (stochastic
    // evaluations).
    double relative_slack = 0.0;
    RemlStopRules stop;
    bool final_evaluation = true;  // evaluate the log-likelihood at the returned point
    RemlParameterPolicy policy;
};

// The step phases the shared controllers give: the trust region (its radius
// lives as long as the phase), and the line search along the Newton direction
// with an optional diagonal-step fallback. Step labels: "" for the trust
// region; "line_search", "diag_fallback" and "line_search_rejected".
RemlStepPhase make_trust_region_phase(const TrustRegionSettings& settings);
RemlStepPhase make_line_search_phase(const LineSearchSettings& settings, bool diagonal_fallback);

// The loop. Errors thrown by the evaluator or the phase propagate.
RemlDriverState run_reml_driver(const RemlEvaluator& evaluate, const Eigen::VectorXd& sigma0, const std::string& label,
                                const RemlDriverSettings& settings, const RemlStepPhase& phase,
                                const RemlObserver& observer = {});

}  // namespace quennix
