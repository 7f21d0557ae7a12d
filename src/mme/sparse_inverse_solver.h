#pragma once
// Products with the relationship matrix A when only its sparse inverse is held:
// x = A b by solving Ainv x = b, with a sparse Cholesky factor of Ainv or by matrix-free
// preconditioned conjugate gradients (safe Jacobi, optional float32 products).
#include <Eigen/Dense>

#include <memory>

#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_products.h"

namespace quennix {

class Logger;

// Acceptance bound of an unconverged PCG solve with Ainv: max(3e-4, 25 * tol).
double ainv_accept_bound(double pcg_tol);

struct SparseInverseSolver {
    MMESolverBackend backend = MME_BACKEND_LDLT;  // any other value selects PCG
    int use_float32 = 1;
    SparseCholesky cholesky;
    const SpMat* Ainv = nullptr;  // the caller's matrix, alive and unchanged until the last solve
    std::shared_ptr<SpMatF> Ainv_float32;
    Eigen::VectorXd jacobi_diag;
    int n = 0;
    int pcg_maxit = 600;
    double pcg_tol = 1e-6;
    bool ok = false;
    mutable int last_iters = 0;
    mutable double last_relres = 1.0;
    mutable bool last_converged = false;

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
