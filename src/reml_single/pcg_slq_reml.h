#pragma once
// Tolvary_PCG_SLQ, the default dense single-trait REML method (--var-method 5):
// average-information REML for y = Xb + a + e, V = sa2 K + se2 I, that never
// forms or factorises V. Solves with V run by preconditioned conjugate
// gradients on products with K; log|V|, tr(V^-1) and tr(V^-1 K) come from
// stochastic Lanczos quadrature run once on K. It prints its progress to the
// stream it is given and returns the fit's record.
#include <Eigen/Dense>

#include <ostream>

#include "numerics/trait_scale.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/pcg_slq_likelihood.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// K in single precision: every product in single precision. K in double
// precision: products in double under float64, through a single precision copy
// of K under float32. Progress and the iteration table go to `out`, the run's
// log stream in a run, converted by `units` when y is a standardised trait.
DenseSingleVarianceRecord Tolvary_PCG_SLQ(const Eigen::MatrixXf& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          ComputePrecision precision, const PcgSlqSettings& settings,
                                          std::ostream& out, const TraitScale& units = TraitScale{});
DenseSingleVarianceRecord Tolvary_PCG_SLQ(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, int max_iter, StepMethod step_method,
                                          ComputePrecision precision, const PcgSlqSettings& settings,
                                          std::ostream& out, const TraitScale& units = TraitScale{});

}  // namespace quennix
