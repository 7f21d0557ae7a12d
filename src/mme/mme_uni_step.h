#pragma once
// The pieces of single-trait MME REML that the driver's iteration loop combines
// with the score and AI: the regularised AI step, the positive floors of the
// variances, the feasible fraction of a step, the coarse h2-grid rescue, the
// standard errors from the final AI, and the BLUP at the final point.
#include <Eigen/Dense>

#include <limits>
#include <string>

#include "mme/mme_uni_model.h"

namespace quennix {

class Logger;

struct SEPack1 {
    bool ok = false;
    bool regularized = false;  // the eigenvalue floor changed the inverse
    Eigen::VectorXd se;        // SE of sa2 and se2
    double se_h2 = std::numeric_limits<double>::quiet_NaN();
    std::string method;  // "AI inverse", "eigen AI inverse" or "regularized AI inverse (eigenvalue floor)"
};

struct BLUPSol1 {
    bool ok = false;
    Eigen::VectorXd beta;  // p fixed effects, in the column order of X
    Eigen::VectorXd u;     // N breeding values, in the order of the inverse
};

// Solves (AI + ridge I) delta = score by a pivoting LDLT, ridge = 1e-8 * sum|AI_ii|
// when that sum is above 0.01, else 1e-10. False (delta untouched) when the
// factorisation fails or the solution is not finite.
bool solve_delta(Eigen::MatrixXd AI, Eigen::VectorXd score, Eigen::VectorXd& delta);

// sa2 raised to 1e-7 max(var_y, 1e-12), se2 to 1e-6 max(var_y, 1e-12); ok set.
Params1 enforce_pd_params1(Params1 params, double var_y);

// Share of the distance to its step floor a falling component may cover.
constexpr double PARAMS1_FLOOR_APPROACH = 0.95;

// The floors a step may approach: sa2 max(1e-7 var_y, 1e-12), se2
// max(1e-6 var_y, 1e-12).
Eigen::Vector2d params1_step_floors(double var_y);

// Largest fraction in [0, 1] of delta that keeps each decreasing component
// within that share of the way to its step floor; 0 when a component at or
// below its floor would decrease further.
double params1_feasible_step_scale(const Params1& params, const Eigen::Vector2d& delta, double var_y);

// Tries h2 in {0.01 .. 0.5} times the total variance scaled by {0.75, 1, 1.25};
// true, with out_params and out_eval (Py included) filled and two log lines,
// when a candidate beats cur_eval.logL by more than 1e-8. The logged
// log-likelihoods have logged_logL_offset added (a fit on a standardised trait
// logs them in the trait's units).
bool rescue_params_uni_h2_grid(const SpMat& Ainv, const DataPack1& data, const Params1& cur, const EvalRes1& cur_eval,
                               CSolver& C, Logger& log, const std::string& reason, double logged_logL_offset,
                               Params1& out_params, EvalRes1& out_eval);

// Standard errors of sa2, se2 and h2 from the inverse of the (symmetrised) AI;
// with allow_eigen an AI that is not invertible to positive variances is
// inverted through its eigenvalues floored at 1e-8 max(|lambda|, 1).
SEPack1 compute_SE_from_AI_uni(const Eigen::MatrixXd& AI, const Params1& params, bool allow_eigen);
bool fill_SEPack1_from_cov(Eigen::MatrixXd cov, const Params1& params, SEPack1& out);

// Fixed effects and breeding values at params; leaves C set up there (sets it
// up only when it is not set up there already, on these same data).
BLUPSol1 solve_blup_uni(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C);

}  // namespace quennix
