#pragma once
// Average-information REML of the two-trait animal model on the sparse
// mixed-model equations (mme/mme_bivar_model.h) on the shared REML driver:
// start values from the traits' variances and their raw correlation, AI steps
// by safeguarded step halving (the default) or a trust-region dogleg on the
// six-parameter AI system, one retry of a failed score/AI under PCG on larger
// iteration budgets, convergence after three accepted iterations in a row
// whose log-likelihood changes by less than 1e-6 of itself, and standard
// errors from the AI at the final point.
//
// The fit runs on each trait divided by its standard deviation, so its path is
// the same in any units; parameters, standard errors and log-likelihoods are
// reported in the traits' units. The iteration table (log-likelihoods in the
// traits' units, the other columns as the fit saw them) goes to the log.
#include <Eigen/Dense>

#include <limits>
#include <string>
#include <vector>

#include "mme/mme_bivar_model.h"
#include "reml_single/reml_enums.h"

namespace quennix {

class Logger;

struct BivarMMEFitSettings {
    StepMethod step_method = STEP_DEFAULT;  // dogleg steps by the trust region; every other value halves
    double step0 = 1.0;                     // first fraction of the halving rule
    int max_iter = 50;                      // last iteration number max(value, 3); iteration 1 is the start
    TraceMode trace_mode = TRACE_HUTCH;
    int hutch_probes = 48;  // raised to 5
};

// One iteration after the start (iteration 1 has none).
struct BivariateMMEIterRecord {
    int iter = 0;
    double logL = 0.0;
    double dLogL = 0.0;
    double score_norm = 0.0;
    double step_norm = 0.0;
    double rho = std::numeric_limits<double>::quiet_NaN();
    double trust_radius = -1.0;  // -1: not used (halving) or not yet set
    double mc_score_se_max = std::numeric_limits<double>::quiet_NaN();
    int probes_used = 0;
    bool accepted = false;
    std::string accepted_reason;
    std::string trace_mode_effective;
    std::string step_method;
};

struct BivarMMEFitResult {
    Params2 params;  // traits' units
    double logL = -std::numeric_limits<double>::infinity();
    bool converged = false;
    std::string reason;  // empty unless converged
    int iterations = 1;  // the last iteration number
    int probes_used = 0;
    double mc_score_se_max = std::numeric_limits<double>::quiet_NaN();
    std::vector<BivariateMMEIterRecord> records;
    SEPack2 se;  // traits' units
};

// "ai-halving" for the default, else the method's own name.
std::string bivar_mme_step_name(StepMethod method);
// "Hutchinson", "finite-difference score" or "exact MME trace".
std::string bivar_mme_trace_text(TraceMode mode);

// The start point of the Part's rule on the pack's variances and rp_raw
// (r0 = rp_raw within [-0.8, 0.8], NaN giving 0.8), enforced.
Params2 bivar_mme_start_values(const DataPack2& pack);

// The fit. C and Asolver are the run's configured solvers (their PCG caps may
// be raised by a retry and stay raised); C is left not set up. Throws
// NumericalFailure "Bad init params.", "Initial eval failed.", "Score/AI
// failed at iter k" or "Solve delta failed at iter k".
BivarMMEFitResult fit_bivariate_mme(const DataPack2& pack, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                    CSolver& C, const BivarMMEFitSettings& settings, Logger& log);

}  // namespace quennix
