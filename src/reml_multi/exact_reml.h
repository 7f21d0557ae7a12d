#pragma once
// Multi-component REML with exact score and average information: the model
// y = X b + sum_k g_k + e with V = sum_k sigma_k K_k + sigma_e I on K >= 1
// dense double kernels, every evaluation through a dense Cholesky factor of V.
// The exact reference among the multi-component engines.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/multi_reml_records.h"
#include "reml_multi/step_drivers.h"
#include "reml_single/reml_enums.h"

namespace quennix {

class Logger;

// Runs the step rule from `start`: the line search for STEP_LINE_SEARCH, the
// damped AI update for STEP_GCTA_AI, the dogleg driver otherwise, all over the
// exact evaluation (a failed start-of-iteration evaluation doubles the residual).
MultiREMLFitState run_multi_reml_ai_from_start(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                               const Eigen::VectorXd& y, const Eigen::VectorXd& start,
                                               const std::string& label, MultiREMLDriverSettings settings,
                                               StepMethod step_method);

// Kernel diagnostics, OLS-residual HE start values, the step rule, the
// iteration table, standard errors at the final estimate and boundary flags,
// all logged. Method label "REML-ExactAI-LineSearch" (step rule 1),
// "REML-ExactAI-GCTA" (5) or "REML-ExactAI-Dogleg" (any other).
// Throws std::runtime_error on invalid input (sizes, non-finite values, a
// design without full column rank, a response without variance) and
// NumericalFailure when no evaluation of the likelihood succeeded.
MultiComponentREMLResult estimateVarianceByREML_Fast(const std::vector<Eigen::MatrixXd>& kernels,
                                                     const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                     const std::vector<std::string>& names, Logger& logger,
                                                     int max_iter, StepMethod step_method);

}  // namespace quennix
