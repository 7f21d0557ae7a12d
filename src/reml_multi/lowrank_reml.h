#pragma once
// Multi-component REML on low-rank factors of the kernels: each kernel is
// reduced once to its leading eigenpairs plus an isotropic remainder, and every
// evaluation works through the Woodbury identity with an R x R core (R the
// total rank), never with an n x n factorisation. The large-n route when the
// kernels are close to low rank (genomic kernels from fewer markers than
// records); with full rank it reproduces the exact engine.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/lowrank_components.h"
#include "reml_multi/multi_reml_records.h"
#include "reml_multi/step_drivers.h"
#include "reml_single/reml_enums.h"

namespace quennix {

class Logger;

// The line search for STEP_LINE_SEARCH, the dogleg driver otherwise, from
// `start` over the low-rank evaluation (a failed start-of-iteration evaluation
// ends the loop; no slack).
MultiREMLFitState run_multi_reml_lowrank_from_start(const std::vector<MultiLowRankComponent>& components,
                                                    const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                    const Eigen::VectorXd& start, const std::string& label,
                                                    MultiREMLDriverSettings settings, StepMethod step_method);

// Kernel diagnostics, the low-rank factors (`ratio` of each kernel's trace,
// `maxrank` in total), OLS-residual HE start values, the step rule, the
// iteration table, standard errors at the final estimate and boundary flags,
// all logged. Method label "REML-LowRank-LineSearch" (step rule 1) or
// "REML-LowRank-Dogleg" (any other). Throws std::runtime_error on invalid
// input and NumericalFailure when no evaluation of the likelihood succeeded.
MultiComponentREMLResult estimateVarianceByREML_LowRank(const std::vector<Eigen::MatrixXd>& kernels,
                                                        const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                        const std::vector<std::string>& names, Logger& logger,
                                                        int max_iter, double ratio, int maxrank,
                                                        StepMethod step_method);

}  // namespace quennix
