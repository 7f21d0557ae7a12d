#pragma once
// Conjugate gradients for k right-hand sides at once: k independent
// recurrences in lock step, so each iteration applies A and M once to a whole
// n x k block (one matrix product instead of k matrix-vector products).
#include <Eigen/Dense>

#include <cstdint>
#include <functional>
#include <vector>

#include "numerics/linear_operator.h"

namespace quennix {

struct BlockPCGInfo {
    std::vector<int> iters;       // per column: iteration that met the test; 0 at the start; maxit if never
    std::vector<double> relres;   // per column: relative residual when it met the test, else its latest
    std::vector<bool> converged;  // per column: met the test (relres < tol, strictly, with a finite solution)
    // Column updates made, one per active column per iteration: the sum of the
    // columns' iteration counts, i.e. the solve's total iterations.
    std::int64_t column_steps = 0;
};

// Work storage of block PCG, for a caller that runs many solves of one shape:
// each solve would otherwise allocate and fault in its blocks anew (on a
// large system some hundred MiB per solve).
// `abandon`, when set, is asked before each iteration: a yes ends the solve
// there, its unfinished columns unconverged (work begun on a chance that
// another thread has since ruled out).
// `energy_test`, when set, is asked after each update of the solutions, for
// each unfinished column j, with a bound of r_j'A^-1 r_j, the column's error
// in A's norm (what a quadratic form of the solution needs): a yes finishes
// the column there (converged), beside the residual test. The bound holds
// where A - M is positive semidefinite (every eigenvalue of M^-1 A at least
// 1): the Gauss-Radau bound with that lower end. It is asked twice an
// iteration: before the preconditioning (a column that stops there spares it)
// and after it, with a tighter bound, at most r'M^-1 r.
// `product_with_dots` and `precondition_with_dots`, when set, are A and M
// themselves (the caller's to keep so) with the dots p'Ap and r'z formed by
// the operator: they are applied in place of A and M.
struct BlockPCGWork {
    Eigen::MatrixXd R, Z, P, AP, P_active, AP_active;
    std::function<bool()> abandon;
    std::function<bool(Eigen::Index column, double bound)> energy_test;
    BlockOperatorWithDots product_with_dots, precondition_with_dots;
};

// The rows of X a solve keeps up to date: [begin, end), end < 0 for every row.
// A caller that reads a few rows of the solutions (a diagonal entry, the fixed
// effects' rows of a unit column) spares block PCG a read and a write of the
// rest of X in every iteration; those rows keep their start values.
struct BlockPCGRows {
    Eigen::Index begin = 0, end = -1;
};

// A, M: block operators (column j of the output is the operator applied to
// column j of the input). A is applied to the whole block while every column
// is unfinished and afterwards to a block of the unfinished columns only, in
// their order; M always to the whole block, whose finished columns are zero in
// R. B: n x k. X: the
// start block, replaced by zeros when it is not n x k (a zero start costs no
// product); the solutions on return.
// A column that meets its test is frozen.
// `residual`, when given, receives B - A X for the returned X as the recurrence
// carries it (no extra product): a caller that needs u' b to second order in
// the residual forms b' u + u' r from it.
// `work`, when given, holds the work blocks between calls. `rows`: the rows of
// X updated (a column's finiteness is judged on them); the iterations, the
// residuals and the arithmetic on those rows are those of a whole solve.
BlockPCGInfo pcg_solve_multi_rhs(const BlockOperator& A, const BlockOperator& M, const Eigen::MatrixXd& B,
                                 Eigen::MatrixXd& X, int maxit, double tol, Eigen::MatrixXd* residual = nullptr,
                                 BlockPCGWork* work = nullptr, BlockPCGRows rows = {});

}  // namespace quennix
