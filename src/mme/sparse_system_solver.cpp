#include "mme/sparse_system_solver.h"

#include <limits>

#include "numerics/pcg.h"

namespace quennix {

void SparseSystemSolver::reset_last_solve() const {
    last_iters = 0;
    last_converged = false;
    last_relres = 1.0;
}

namespace {

// How a solve through the factor ended, in the terms of a PCG solve.
void record_factor_solve(bool valid, int& iters, double& relres, bool& converged) {
    iters = 1;
    converged = valid;
    relres = valid ? 0.0 : std::numeric_limits<double>::max();
}

}  // namespace

bool SparseSystemSolver::solve_with(const VectorOperator& op, double accept_bound, const Eigen::VectorXd& b,
                                    Eigen::VectorXd& x) const {
    if (!ok || b.size() != n) return false;
    if (backend == MME_BACKEND_LDLT) {
        const bool valid = cholesky.solve(b, x);
        record_factor_solve(valid, last_iters, last_relres, last_converged);
        return valid;
    }
    if (x.size() != n) x = Eigen::VectorXd::Zero(n);
    const Eigen::VectorXd& d = jacobi_diag;
    const VectorOperator precond = [&d](const Eigen::VectorXd& r, Eigen::VectorXd& z) { z = r.cwiseQuotient(d); };
    const PCGInfo info = pcg_solve(op, precond, b, x, pcg_maxit, pcg_tol);
    last_iters = info.iters;
    last_relres = info.relres;
    last_converged = info.converged;
    if (info.converged) return true;
    // NaN compares false: a solve that is not a number is never accepted.
    return last_relres <= accept_bound && x.allFinite();
}

bool SparseSystemSolver::solve_block_with(const VectorOperator& op, double accept_bound, const Eigen::MatrixXd& B,
                                          Eigen::MatrixXd& X) const {
    if (!ok || B.rows() != n) return false;
    if (backend == MME_BACKEND_LDLT) {
        const bool valid = cholesky.solve(B, X);
        record_factor_solve(valid, last_iters, last_relres, last_converged);
        return valid;
    }
    X = Eigen::MatrixXd::Zero(n, B.cols());
    Eigen::VectorXd x;
    for (Eigen::Index j = 0; j < B.cols(); ++j) {
        x.resize(0);
        if (!solve_with(op, accept_bound, Eigen::VectorXd(B.col(j)), x)) return false;
        X.col(j) = x;
    }
    return true;
}

const SpMatF* SparseSystemSolver::float32_copy_for(const SpMat& A) {
    if (backend != MME_BACKEND_PCG || use_float32 != 1) return nullptr;
    if (float32_copy_ && float32_source_ == &A) return float32_copy_.get();
    float32_copy_ = std::make_shared<SpMatF>(to_float32(A));
    float32_source_ = &A;
    return float32_copy_.get();
}

void SparseSystemSolver::forget_float32_copy() {
    float32_copy_.reset();
    float32_source_ = nullptr;
}

}  // namespace quennix
