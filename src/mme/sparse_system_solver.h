#pragma once
// What the two sparse solvers of the mixed-model code share: the backend switch
// (a sparse Cholesky factor, or matrix-free preconditioned conjugate gradients
// with a safe Jacobi diagonal), the float32 copy of a matrix for PCG products,
// and the record of how the last solve ended. CSolver solves with the
// coefficient matrix C, SparseInverseSolver with the inverse relationship matrix;
// they differ in the operator they hand to PCG and in how far an unconverged
// solve may stop from its tolerance.
#include <Eigen/Dense>

#include <memory>

#include "mme/mme_enums.h"
#include "mme/sparse_products.h"
#include "numerics/block_pcg.h"
#include "numerics/linear_operator.h"
#include "numerics/sparse_cholesky.h"

namespace quennix {

class SparseSystemSolver {
public:
    SparseSystemSolver() = default;
    SparseSystemSolver(const SparseSystemSolver&) = delete;
    SparseSystemSolver& operator=(const SparseSystemSolver&) = delete;

    MMESolverBackend backend = MME_BACKEND_LDLT;  // any other value selects PCG
    int use_float32 = 1;                          // PCG only: products in float32
    SparseCholesky cholesky;
    Eigen::VectorXd jacobi_diag;
    int n = 0;
    int pcg_maxit = 600;
    double pcg_tol = 1e-6;
    bool ok = false;  // every solve refuses while false
    mutable int last_iters = 0;
    mutable double last_relres = 1.0;
    mutable bool last_converged = false;
    // PCG only, optional: a preconditioner on blocks of vectors that takes the
    // Jacobi diagonal's place in every solve (single vectors as one-column
    // blocks). Set with the set-up that it belongs to; empty otherwise.
    BlockOperator block_preconditioner;

    // The block product (block_op when given, else op on each column) and the
    // preconditioner (block_preconditioner, else the Jacobi diagonal) of a
    // block PCG solve; they refer to op, block_op and this solver, which must
    // outlive them.
    struct BlockSolveOperators {
        BlockOperator product, precondition;
    };
    BlockSolveOperators block_solve_operators(const VectorOperator& op, const BlockOperator* block_op) const;

    // The cached float32 copy of A under PCG with float32 products (made on
    // first use, replaced when another matrix is asked for); null otherwise.
    const SpMatF* float32_copy_for(const SpMat& A);

protected:
    ~SparseSystemSolver() = default;

    // Drops the float32 copy, for a matrix whose values change at the same address.
    void forget_float32_copy();
    // The float32 copy made last, if any.
    const SpMatF* held_float32_copy() const { return float32_copy_.get(); }

    void reset_last_solve() const;
    // Under LDLT through the factor; under PCG with op, preconditioned by the
    // Jacobi diagonal, an x of length n being the start vector. An unconverged
    // solve counts as success when its relative residual is within accept_bound
    // and x is finite.
    bool solve_with(const VectorOperator& op, double accept_bound, const Eigen::VectorXd& b, Eigen::VectorXd& x) const;
    // Every column of B: one block solve under LDLT, one block PCG from zero
    // starts under PCG (the same acceptance per column as solve_with). The
    // block product is block_op when given, else op on each column. With
    // `from_start` an X of B's shape is the start block under PCG.
    // `work` (PCG only) keeps block PCG's work blocks between calls; `rows`
    // (PCG only) are the rows of X solved for, the rest left at the start.
    // `residual`, when given, receives B - A X as block PCG carries it (zero
    // under LDLT, whose solves are exact).
    bool solve_block_with(const VectorOperator& op, double accept_bound, const Eigen::MatrixXd& B,
                          Eigen::MatrixXd& X, const BlockOperator* block_op = nullptr, bool from_start = false,
                          BlockPCGWork* work = nullptr, BlockPCGRows rows = {},
                          Eigen::MatrixXd* residual = nullptr) const;

private:
    std::shared_ptr<SpMatF> float32_copy_;
    const SpMat* float32_source_ = nullptr;
};

}  // namespace quennix
