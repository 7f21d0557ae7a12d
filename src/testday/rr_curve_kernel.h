#pragma once
// The random-effect parts of the test-day covariance matrix applied at animal
// level, never formed record by record:
//   V_M(i, i') = K(a_i, a_i') phi_i' M phi_i'
// for records i, i' of animals a_i, a_i' (K the kinship among the animals with
// records, or the identity for the permanent environment). A record vector is
// summed per animal into coefficient space (U, m x b), multiplied once by K,
// turned through M and expanded back through Phi, so one product costs one
// kinship product with b columns instead of one with an n x n record kernel.
// A record whose animal position lies outside 0 .. m - 1 takes no part.
#include <Eigen/Dense>

#include "testday/test_day_data.h"

namespace quennix {

// y = V_M x. `kernel` null stands for the identity among animals. U, KU and G
// are the caller's m x b work matrices (resized when their shape differs): on
// return U is the aggregated x, KU = K U and G = KU M'. Only K U depends on
// the kernel's precision: a float K multiplies a float copy of U and
// accumulates in float; everything else is double.
template <typename KernelMatrix>
Eigen::VectorXd rr_apply_animal_curve_kernel(const KernelMatrix* kernel, const DenseTestDayRRData& data,
                                             const Eigen::MatrixXd& M, const Eigen::Ref<const Eigen::VectorXd>& x,
                                             Eigen::MatrixXd& U, Eigen::MatrixXd& KU, Eigen::MatrixXd& G);

// c_i = phi_i' M phi_i for every row of Phi; no floor (an indefinite M may give
// a negative value).
Eigen::VectorXd rr_curve_variance_diag(const Eigen::MatrixXd& Phi, const Eigen::MatrixXd& M);

// The steps of the product for blocks of k record vectors, so that the
// operators built on them read the kinship matrix once per block and share one
// kinship product between several coefficient matrices. Animal-space blocks are
// m x (b k): vector c occupies columns c b .. c b + b - 1.
namespace rr_animal {

// U = sum over the records of each animal of X(i, c) phi_i'.
void aggregate(const DenseTestDayRRData& data, const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::MatrixXd& U);

// KU = K U (a copy of U without a kernel), one matrix product for all columns.
template <typename KernelMatrix>
void kinship_product(const KernelMatrix* kernel, const Eigen::MatrixXd& U, Eigen::MatrixXd& KU);

// G = KU M' block by block (M is b x b).
void times_coefficients(const Eigen::MatrixXd& KU, const Eigen::MatrixXd& M, Eigen::MatrixXd& G);

// Y(i, c) (+)= phi_i' G(a_i, block c); records without a valid animal get 0
// (or keep Y's entry when adding). Y is n x k.
void expand(const DenseTestDayRRData& data, const Eigen::MatrixXd& G, Eigen::MatrixXd& Y, bool add);

}  // namespace rr_animal

}  // namespace quennix
