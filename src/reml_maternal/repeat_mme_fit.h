#pragma once
// REML of the MME model with a second random effect (mme/mme_repeat_model.h)
// on the shared dogleg driver: sigma = (sa2, second effect, se2).
#include <Eigen/Dense>

#include <functional>
#include <string>

#include "mme/mme_repeat_model.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

// The relative floor of the parameters and of the score/AI dispatch.
constexpr double REPEAT1_FLOOR_FRACTION = 1e-6;

// The floors of the driver for var(y) = Vy: residual fe and random effects fg.
struct Repeat1Floors {
    double fe = 0.0;
    double fg = 0.0;
};
Repeat1Floors repeat1_driver_floors(double Vy);
// The boundary threshold of the active set: max(10 max(fg, fe), 1e-5 Vy).
double repeat1_active_threshold(double Vy);

// One evaluation as the driver takes it. A failed score/AI under PCG is retried
// once after raising both PCG iteration limits to max(2 m, m + 200) (they stay
// raised); a failure after that is logged with the solvers' diagnostics.
MultiREMLEvalCommon eval_repeat1_as_multi_common(TraceMode mode, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                                 const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                                 CSolver& solver, int probes, double floor_fraction, Logger& log,
                                                 const std::string& label, bool want_ai);

// The fit. With `evaluate` given (tests), it replaces the model evaluation.
using Repeat1Evaluate = std::function<MultiREMLEvalCommon(const ParamsRepeat1& params, bool want_ai)>;
MultiREMLFitState run_repeat1_reml_dogleg(TraceMode mode, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                          const DataPackRepeat1& pack, const ParamsRepeat1& start, CSolver& solver,
                                          int max_iter, int probes, double active_threshold, Logger& log,
                                          const std::string& label, const Repeat1Evaluate& evaluate = {});

// The iteration rows: "%6d %14.3f %11.4f %11.4f %11.4f %9.4f %11s %8.3f %11.2e %8d";
// ratio(sigma) fills the ratio column.
void log_repeat1_trace(Logger& log, const MultiREMLFitState& fit,
                       const std::function<double(const Eigen::VectorXd&)>& ratio);
// The ratio columns: repeatability (s0 + s1) / S and maternal environment s1 / S.
double repeat1_repeatability_ratio(const Eigen::VectorXd& sigma);
double repeat1_maternal_env_ratio(const Eigen::VectorXd& sigma);

}  // namespace quennix
