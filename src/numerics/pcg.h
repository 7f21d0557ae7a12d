#pragma once
// Preconditioned conjugate gradients for one symmetric positive definite system
// A x = b given only as operators. Non-convergence is reported in the result,
// never thrown.
#include <Eigen/Dense>

#include "numerics/linear_operator.h"

namespace quennix {

struct PCGInfo {
    int iters = 0;         // 1-based iteration that met the test; 0 at the start; see each solver for the limit
    double relres = 0.0;   // ||r|| / max(||b||, 1e-30), r the recursively updated residual
    bool converged = false;
};

// A: y = A v; M: z = M r, the preconditioner applied as a product (approximating
// A^-1). x is the start on entry (length n) and the last iterate on return.
// Converged means relres < tol, strictly, with a finite x. On reaching the
// limit iters = maxit; with maxit <= 0 and a start that fails the test, iters = 0.
// A is applied once to the start and once per iteration, M once before the first
// iteration (unless the start already meets the test) and once per iteration
// that does not meet it.
PCGInfo pcg_solve(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                  Eigen::VectorXd& x, int maxit, double tol);

// The two parameter sets of the dense single-trait method. Unlike pcg_solve they
// count a solve that reaches the limit as maxit + 1 iterations (and a REML solve
// with maxit <= 0 whose start fails the test as 1), as that method's iteration
// figures expect.
constexpr int PCG_EBV_MAXIT = 200;
constexpr double PCG_EBV_TOL = 1e-6;
constexpr double PCG_REML_TOL = 1e-5;

// Breeding-value form: at most 200 iterations, tolerance 1e-6.
PCGInfo pcg_solve_ebv_form(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                           Eigen::VectorXd& x);
// REML form: the caller's iteration limit, tolerance 1e-5.
PCGInfo pcg_solve_reml_form(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                            Eigen::VectorXd& x, int maxit);

}  // namespace quennix
