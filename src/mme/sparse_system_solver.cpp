#include "mme/sparse_system_solver.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/block_pcg.h"
#include "numerics/pcg.h"
#include "numerics/work_blocks.h"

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

// Rows from which the columns of a block product are spread over the threads.
constexpr int BLOCK_PRODUCT_PARALLEL_ROWS = 20000;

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
    VectorOperator precond = [&d](const Eigen::VectorXd& r, Eigen::VectorXd& z) { z = r.cwiseQuotient(d); };
    if (block_preconditioner) {
        const BlockOperator& M = block_preconditioner;
        precond = [&M](const Eigen::VectorXd& r, Eigen::VectorXd& z) {
            // One-column blocks, kept from product to product.
            thread_local Eigen::MatrixXd R, Z;
            R = r;
            M(R, Z);
            z = Z.col(0);
        };
    }
    const PCGInfo info = pcg_solve(op, precond, b, x, pcg_maxit, pcg_tol);
    last_iters = info.iters;
    last_relres = info.relres;
    last_converged = info.converged;
    if (info.converged) return true;
    // NaN compares false: a solve that is not a number is never accepted.
    return last_relres <= accept_bound && x.allFinite();
}

SparseSystemSolver::BlockSolveOperators SparseSystemSolver::block_solve_operators(const VectorOperator& op,
                                                                                const BlockOperator* block_op) const {
    // On a large system the columns run on the threads (each column by one
    // thread, so the numbers do not depend on their count); a small one stays
    // on one thread, where waking a team for each product would cost more
    // than the product.
    const int threads = omp_in_parallel() || n < BLOCK_PRODUCT_PARALLEL_ROWS ? 1 : omp_get_max_threads();
    BlockSolveOperators ops;
    if (block_op != nullptr) {
        ops.product = [block_op](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) { (*block_op)(in, out); };
    } else {
        ops.product = [&op, threads](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
            out.resize(in.rows(), in.cols());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (threads > 1 && in.cols() > 1)
            for (Eigen::Index j = 0; j < in.cols(); ++j) {
                // Per-thread vectors, reused from product to product: a large
                // system would otherwise allocate (and fault in) two per column
                // and iteration.
                thread_local Eigen::VectorXd x, y;
                x = in.col(j);
                op(x, y);
                out.col(j) = y;
            }
        };
    }
    if (block_preconditioner) {
        ops.precondition = [this](const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) { block_preconditioner(R, Z); };
    } else {
        ops.precondition = [this, threads](const Eigen::MatrixXd& R, Eigen::MatrixXd& Z) {
            Z.resize(R.rows(), R.cols());
#pragma omp parallel for num_threads(threads) schedule(static, 1) if (threads > 1 && R.cols() > 1)
            for (Eigen::Index j = 0; j < R.cols(); ++j) Z.col(j) = R.col(j).cwiseQuotient(jacobi_diag);
        };
    }
    return ops;
}

bool SparseSystemSolver::solve_block_with(const VectorOperator& op, double accept_bound, const Eigen::MatrixXd& B,
                                          Eigen::MatrixXd& X, const BlockOperator* block_op, bool from_start,
                                          BlockPCGWork* work, BlockPCGRows rows, Eigen::MatrixXd* residual) const {
    if (!ok || B.rows() != n) return false;
    if (backend == MME_BACKEND_LDLT) {
        const bool valid = cholesky.solve(B, X);
        if (residual != nullptr) residual->setZero(B.rows(), B.cols());
        record_factor_solve(valid, last_iters, last_relres, last_converged);
        return valid;
    }
    // One block PCG: every column its own recurrence, as a single solve would
    // run it, in lock step.
    const BlockSolveOperators ops = block_solve_operators(op, block_op);
    if (!from_start || X.rows() != n || X.cols() != B.cols() || !X.allFinite()) {
        resize_work_block(X, n, B.cols());
        X.setZero();
    }
    const BlockPCGInfo info = pcg_solve_multi_rhs(ops.product, ops.precondition, B, X, pcg_maxit, pcg_tol, residual, work, rows);
    // The record of the worst column; an unconverged one within the bound counts.
    last_iters = 0;
    last_relres = 0.0;
    last_converged = true;
    bool accepted = true;
    for (Eigen::Index j = 0; j < B.cols(); ++j) {
        last_iters = std::max(last_iters, info.iters[static_cast<std::size_t>(j)]);
        const double relres = info.relres[static_cast<std::size_t>(j)];
        if (!std::isnan(last_relres) && !(relres <= last_relres)) last_relres = relres;  // a NaN stays
        if (info.converged[static_cast<std::size_t>(j)]) continue;
        last_converged = false;
        // NaN compares false: a solve that is not a number is never accepted.
        if (!(relres <= accept_bound)) accepted = false;
    }
    return accepted && X.allFinite();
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
