#pragma once
// Dense single-trait REML on an adaptive low-rank spectrum of the kinship
// (--var-method 4): the leading eigenpairs explaining a target share of the
// trace plus an isotropic residual, then AI-REML iterations that never form
// an n x n matrix.
#include <Eigen/Dense>

#include "numerics/trait_scale.h"
#include "core/run_log.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// Fits y = Xb + a + e, Var(y) = sigma_a2 K~ + sigma_e2 I with K~ the low-rank
// approximation of K, from HE start values; prints its progress on the run
// log and returns the fit's record.
// target_ratio is --lowrank-ratio, max_rank --lowrank-maxrank.
// Throws std::runtime_error for rejected input (more fixed-effect columns
// than the rank cap included) and NumericalFailure when X'V^-1X cannot be
// factorised. `units` converts what the log shows when y is a standardised
// trait; the record stays in y's units.
template <typename KernelMatrix>
DenseSingleVarianceRecord Tolvary_lowrank_adaptive_v3(Logger& log, const KernelMatrix& K, const Eigen::MatrixXd& X,
                                                      const Eigen::VectorXd& y, double target_ratio, int max_rank,
                                                      int max_iter, StepMethod method,
                                                      const TraitScale& units = TraitScale{});

}  // namespace quennix
