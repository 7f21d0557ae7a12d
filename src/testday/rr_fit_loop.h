#pragma once
// The REML loop every test-day fit runs: at each iterate the model gives logL,
// score and AI by theta; a dogleg trust region or a halving line search
// proposes trial points the model evaluates; when no step is accepted a
// diagonal step is tried once and the loop ends. The model is two callbacks,
// so the exact, the stochastic and the sparse evaluations share this loop,
// and a scripted function pins its rules in the tests.
#include <Eigen/Dense>

#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace quennix {

// One optimiser iteration; also one row of the iteration trace file.
struct TestDayRRIterRecord {
    int iter = 0;                                                // offset included
    double logL = std::numeric_limits<double>::quiet_NaN();     // at the start of the iteration
    double dLogL = 0.0;                                          // gain of the accepted step
    double score_norm = std::numeric_limits<double>::quiet_NaN();
    double step_norm = 0.0;
    double alpha = 0.0;  // Newton fraction (dogleg) or step fraction (line search, fallback)
    double rho = std::numeric_limits<double>::quiet_NaN();
    double trust_radius = std::numeric_limits<double>::quiet_NaN();
    double mc_score_se_max = std::numeric_limits<double>::quiet_NaN();  // stochastic fits only
    int probes_used = 0;
    bool accepted = false;
    std::string accepted_reason;  // prefix + "dogleg", "line_search", "rejected", "diag_fallback", "diag_pred_nonpos"
};

enum class RRStepRule { Dogleg, LineSearch };

struct RRLoopSettings {
    RRStepRule rule = RRStepRule::Dogleg;
    int max_iter = 30;           // at least 3 iterations run
    int iter_offset = 0;         // added to every stored iteration number
    std::string reason_prefix;  // put before every accepted_reason ("exact_" in a polish)
    // Added to the logL shown in the log and stored in the trace, so a fit on
    // a standardised trait reports the trait's own log-likelihood; the rules
    // see the model's values.
    double logL_shift = 0.0;
    bool log_table = true;       // the table head and one line per row
    bool plateau_rule = true;    // stop on a practical likelihood plateau
    // The sparse fit: an accepted diagonal step is applied and the iterations
    // go on (its gain and change feed the convergence tests); a failed one
    // goes on at the same theta and the shrunk radius unless the point is
    // stationary, the radius is below 1e-10 or the budget is spent.
    bool continue_after_fallback = false;
    // Stochastic models: the step method's name in the probe-cap plateau line.
    std::string method_name = "dogleg";
};

// What a stochastic model adds (all four set, or none): the Monte-Carlo
// figures of its evaluations and its probe count. With them a trial is judged
// by its gain plus three times the larger logL standard error of the two
// points, the score thresholds widen with the score's standard error, and an
// iterate stuck at the probe cap ends the loop asking for an exact polish.
struct RRLoopNoise {
    // The figures of the evaluation behind the last at_iterate call.
    std::function<void(double& logL_se, double& score_se_max, int& probes_used)> iterate;
    // The logL standard error of the evaluation behind the last trial call.
    std::function<double()> trial_logL_se;
    // Called once per iteration with the score norm and its standard error,
    // before any trial: the model may add probes for the trials and later
    // iterates.
    std::function<void(double score_norm, double score_se_max)> after_score;
    // The probe count has reached its cap.
    std::function<bool()> at_probe_cap;
};

struct RRLoopModel {
    // logL, score and AI at an iterate; false ends the loop without a row.
    std::function<bool(const Eigen::VectorXd& theta, double& logL, Eigen::VectorXd& score, Eigen::MatrixXd& AI)>
        at_iterate;
    // logL at a trial point; false rejects the trial, as does a logL that is
    // not finite.
    std::function<bool(const Eigen::VectorXd& theta, double& logL)> trial;
    // Optional: fills the row of the iterate just evaluated with what only the
    // model knows (the Monte-Carlo columns of a stochastic score).
    std::function<void(TestDayRRIterRecord& row)> annotate_row;
    RRLoopNoise noise;  // empty for an exact model
    bool stochastic() const { return static_cast<bool>(noise.iterate); }
};

struct RRLoopResult {
    Eigen::VectorXd theta;
    std::vector<TestDayRRIterRecord> trace;
    int iterations = 0;  // the last iteration started, offset included
    bool converged = false;
    bool practical_plateau = false;
    std::string convergence_reason;
    // Stochastic models: the loop stopped on a plateau at the probe cap, where
    // only an exact polish can go further.
    bool polish_requested = false;
};

// Writes the table head and one line per row to `log`.
RRLoopResult run_rr_reml_loop(const Eigen::VectorXd& theta0, const RRLoopSettings& settings,
                              const RRLoopModel& model, std::ostream& log);

// The length cap of a Newton or diagonal line-search direction: 8 sqrt(n)
// for n >= 2 parameters, else 8.
double rr_line_search_cap(Eigen::Index n);

}  // namespace quennix
