#pragma once
// Dense single-trait REML on a full eigendecomposition of the kinship
// (--var-method 3): one LAPACK divide-and-conquer decomposition, then AI-REML
// iterations that cost O(n p^2) each in the eigenbasis.
#include <Eigen/Dense>

#include "numerics/trait_scale.h"
#include "core/run_log.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/eigen_basis.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// Fits y = Xb + a + e, Var(y) = sigma_a2 K + sigma_e2 I, from HE start values;
// prints its progress on the run log and returns the fit's record. A float K is decomposed in
// single precision; everything after the decomposition is double.
// Throws std::runtime_error for rejected input and NumericalFailure when the
// decomposition or the fixed-effect system fails. `units` converts what the
// log shows when y is a standardised trait; the record stays in y's units.
template <typename KernelMatrix>
DenseSingleVarianceRecord Tolvary_eig_optimized_with_HE(Logger& log, const KernelMatrix& K, const Eigen::MatrixXd& X,
                                                        const Eigen::VectorXd& y, int max_iter, StepMethod method,
                                                        const TraitScale& units = TraitScale{});

// The decomposition and rotation step: eigenvalues of K (as computed, before
// any adjustment), U'y and U'X. Throws NumericalFailure "Eigendecomposition
// failed". Exposed for its tests.
template <typename KernelMatrix>
void rotate_to_kinship_eigenbasis(const KernelMatrix& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                  Eigen::VectorXd& lambda, RowMajorMatrixXd& Xrot, Eigen::VectorXd& yrot);

}  // namespace quennix
