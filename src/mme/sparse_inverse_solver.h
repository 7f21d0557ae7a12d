#pragma once
// Products with the relationship matrix A when only its sparse inverse is held:
// x = A b by solving Ainv x = b, with a sparse Cholesky factor of Ainv or by matrix-free
// preconditioned conjugate gradients (safe Jacobi, optional float32 products).
#include <Eigen/Dense>

#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_products.h"
#include "mme/sparse_system_solver.h"

namespace quennix {

class Logger;

// Acceptance bound of an unconverged PCG solve with Ainv: max(3e-4, 25 * tol).
double ainv_accept_bound(double pcg_tol);

struct SparseInverseSolver : public SparseSystemSolver {
    const SpMat* Ainv = nullptr;  // the caller's matrix, alive and unchanged until the last solve
    // PCG block solves: one pass over Ainv per block product (true), or one
    // column product per thread (false), which rounds in another order.
    bool one_pass_block_products = false;

    // Records Ainv (symmetric, both triangles) and prepares solves.
    bool factorize(const SpMat& Ainv);
    // x = A b. Under PCG an x of length n is the start vector.
    bool solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const;
    // X = A B.
    bool solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const;
};

// After a failed iterative computation: the label, then how the last PCG solve
// of each solver on the PCG backend ended.
void log_sparse_pcg_diagnostics(Logger& log, const char* label, const SparseInverseSolver& Asolver,
                                const CSolver& C);

}  // namespace quennix
