#pragma once
// The leading p x p block of C^-1 (the fixed effects') by unit-column PCG
// solves whose every entry is second order in the solves' residuals.
//
// With x_j the computed solution of C x = e_j and r_j = e_j - C x_j its
// residual, V_ij = x_j(i) + x_i' r_j differs from (C^-1)_ij by r_i' C^-1 r_j
// only: the product of two columns' errors, where x_j(i) alone is off by the
// first-order x_i*' r_j. So the solves may stop at a looser residual
// (fixed_block_solve_tolerance) for at least the accuracy of plain columns at
// the solver's tolerance, in fewer iterations. The cross terms of columns
// solved in different blocks need the earlier blocks' solutions: they are
// kept in float32 (they only weigh residuals).
#include <Eigen/Dense>

#include <cstdint>

#include "mme/c_solver.h"

namespace quennix {

// The most bytes of earlier blocks' solutions the second-order block keeps.
constexpr double FIXED_BLOCK_KEPT_SOLUTIONS_BYTES = 4.0 * 1024.0 * 1024.0 * 1024.0;

// The residual to which the solves run: tol^(2/3), so that the product of two
// columns' errors (tol^(4/3)) stays below the first-order error of a solve to
// tol with a margin of tol^(-1/3) (100 at 1e-6) for the constants between a
// residual and the error it leaves.
double fixed_block_solve_tolerance(double pcg_tol);

// Whether the kept solutions of p columns of order m fit their budget.
bool fixed_block_solutions_fit(std::int64_t m, std::int64_t p, int per_block);

// V = the block times `scale` (both triangles), by solves of `per_block`
// columns at a time. False (V empty) when a solve fails, C is not set up under
// PCG, or an entry is not finite.
bool fixed_block_second_order(const CSolver& C, int p, int per_block, double scale, Eigen::MatrixXd& V);

}  // namespace quennix
