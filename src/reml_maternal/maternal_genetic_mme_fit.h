#pragma once
// REML of the sparse correlated maternal-genetic model
// (maternal_genetic_mme_model.h) on the shared dogleg driver, sigma = (sa2,
// sm2, sam, se2): every point projected onto the positive-definite set, the
// covariance held at its correlation bound while its score pushes outward, and
// trial and fallback steps kept feasible by the model's step scale.
#include <functional>

#include "reml_maternal/maternal_genetic_mme_model.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

// The relative floor of the parameter projection and of the score/AI dispatch.
constexpr double MATERNAL_GENETIC_CORR_FLOOR_FRACTION = 1e-6;

// One evaluation as the driver takes it. A failed score/AI under PCG is retried
// once after raising both PCG iteration limits to max(2 m, m + 200) (they stay
// raised); a failure after that is logged with the solvers' diagnostics.
MultiREMLEvalCommon eval_maternal_genetic_corr_as_multi_common(TraceMode mode, const SpMat& Ainv,
                                                               SparseInverseSolver& ainv_solver,
                                                               const DataPackRepeat1& pack,
                                                               const MaternalGeneticCovarianceParams& params,
                                                               CSolver& solver, int probes, double rel_floor,
                                                               Logger& logger, bool want_ai);

// The fit. With `evaluate` given (tests), it replaces the model evaluation.
using MaternalGeneticCorrEvaluate =
    std::function<MultiREMLEvalCommon(const MaternalGeneticCovarianceParams& params, bool want_ai)>;
MultiREMLFitState run_maternal_genetic_corr_reml_dogleg(TraceMode mode, const SpMat& Ainv,
                                                        SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                                                        const MaternalGeneticCovarianceParams& start, CSolver& solver,
                                                        int max_iter, int probes, double t_act, Logger& logger,
                                                        const MaternalGeneticCorrEvaluate& evaluate = {});

// The start of the fit: start with sam = r sqrt(sa2 sm2) for r = 0, 0.25,
// -0.25, 0.5, -0.5 in turn, each projected onto the positive-definite set
// (relative floor 1e-6 of var_y); the first candidate with the largest logL
// (a tie keeps the earlier), or start itself when none evaluates. `logL`
// returns false for a failed evaluation.
using MaternalGeneticCorrLogL = std::function<bool(const MaternalGeneticCovarianceParams&, double& logL)>;
MaternalGeneticCovarianceParams pick_maternal_genetic_corr_start(const MaternalGeneticCovarianceParams& start,
                                                                 double var_y, const MaternalGeneticCorrLogL& logL);

// The iteration rows "%6d %14.3f %11.4f %11.4f %11.4f %11.4f %10.4f %11s %8.3f %11.2e %8d".
void log_maternal_genetic_corr_trace(Logger& logger, const MultiREMLFitState& state,
                                     const std::function<double(const MaternalGeneticCovarianceParams&)>& r_am_of);

}  // namespace quennix
