#pragma once
// The solver of the mixed-model coefficient matrix C of one REML evaluation:
// solves with C (one or many right-hand sides) and log|C|, by a sparse Cholesky
// factorisation (exact; the ldlt backend) or by matrix-free preconditioned
// conjugate gradients with a stochastic Lanczos estimate of log|C| (for systems
// too large to factor).
//
// Use: construct, set the configuration members, then per parameter point one
// set-up (factorize or factorize_operator) followed by any number of solves. The
// solver remembers the parameter point its set-up belongs to (setup_point, set
// by the model that built C), so results are never taken from C at another
// point than the one they report.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mme/mme_enums.h"
#include "mme/pedigree_factor.h"
#include "mme/sparse_products.h"
#include "mme/sparse_system_solver.h"
#include "numerics/linear_operator.h"

namespace quennix {

// The memory for the values of a sparse Cholesky factor of the final C up to
// which the reliabilities under PCG factorise it (2 GiB; its selected inverse
// takes as much again) instead of solving for unit columns.
constexpr std::int64_t MME_FACTOR_BUDGET_BYTES = std::int64_t{2} << 30;

// Acceptance bound of an unconverged PCG solve of C: max(1e-4, 10 * tol).
double csolver_accept_bound(double pcg_tol);

class CSolver : public SparseSystemSolver {
public:
    std::shared_ptr<SpMat> C_copy;
    VectorOperator C_matvec;
    // Optional: the same product on a block of vectors at once (block solves and
    // the Lanczos probes use it in place of one column product per thread).
    BlockOperator C_block_matvec;
    // Optional, under PCG: C_block_matvec and the block preconditioner again,
    // each also giving every column's dot of its input and output; block
    // solves from a start (solve_from_start) use them to spare block PCG a
    // pass over two blocks. Cleared by every set-up; set after it.
    BlockOperatorWithDots C_block_with_dots, preconditioner_with_dots;
    int slq_probes = 12;     // used as max(4, value)
    int lanczos_steps = 20;  // used as max(5, min(value, n))
    std::uint64_t seed = 20260426;
    double logdet = 0.0;  // of the last successful set-up
    // Monte-Carlo SE of logdet: the Lanczos probes' spread over the square root
    // of their number under PCG; 0 under LDLT, where logdet is exact.
    double logdet_se = 0.0;
    bool logdet_ok = false;  // the current set-up computed logdet (always under LDLT)
    // The parameters the current set-up belongs to; empty when unknown.
    std::vector<double> setup_point;
    // Under PCG, the assembled C of the current set-up, for the reliabilities'
    // factor route; empty when the set-up cannot give it.
    std::function<SpMat()> assemble_C;
    // Under PCG the reliabilities factorise the final C when the symbolic
    // analysis predicts at most this many bytes for the factor's values.
    std::int64_t factor_budget_bytes = MME_FACTOR_BUDGET_BYTES;
    // Under PCG, when that factor exceeds the budget: the reliabilities by
    // unit-column solves of every animal (true), or none, with a warning
    // (false: a route where those solves would run for days).
    bool reliability_unit_solves = true;
    // Under LDLT a selected inverse of C may be taken over the factor's own
    // values (no second array of the factor's size) when nothing solves with
    // this set-up afterwards; the set-up is then gone.
    bool inverse_may_spend_factor = false;
    // Under PCG, whether many unit-column solves gain from starts deflated of
    // the smallest eigenvectors of the preconditioned C: a Jacobi-like
    // preconditioner leaves a few small eigenvalues standing apart; one whose
    // spectrum starts at 1 and stays narrow does not. Set with each set-up.
    bool deflate_unit_solves = true;
    // Under PCG, whether C - M is positive semidefinite for the current
    // preconditioner M (the preconditioned spectrum starts at 1): then
    // r'C^-1 r <= r'M^-1 r bounds a solve's error in C's norm, and the
    // unit-column solves stop on that. Set with each set-up.
    bool preconditioner_below_C = false;
    // Under PCG, what the preconditioner of the current set-up is, for the
    // log; empty for the Jacobi diagonal. Set with each set-up.
    std::string preconditioner;

    // Sets up solves with the assembled C (both triangles stored) under the
    // current backend. LDLT rejects a pivot that is not a finite positive number.
    bool factorize(const SpMat& C);
    // Sets up matrix-free PCG solves with y = C x and C's diagonal; estimates
    // log|C| by Lanczos quadrature when asked. Only for the PCG backend.
    bool factorize_operator(int n, VectorOperator op, const Eigen::VectorXd& diag, bool estimate_logdet);
    // The same with the product on blocks (every column as op gives it) and a
    // preconditioner on blocks for the solves (empty: the Jacobi diagonal);
    // diag still scales the log-determinant's quadrature.
    bool factorize_operator(int n, VectorOperator op, BlockOperator block_op, BlockOperator precond,
                            const Eigen::VectorXd& diag, bool estimate_logdet);

    // C x = b. Under PCG an x of length n is the start vector. An unconverged PCG
    // solve within csolver_accept_bound counts as success.
    bool solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const;
    // C X = B, all columns; X is n x B.cols().
    bool solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const;
    // The same under PCG from the start block X (of B's shape; any other X
    // starts from zero), to the same residual test.
    // `work` keeps block PCG's work blocks from one such solve to the next
    // (and is handed this set-up's operators with dots, or none); under PCG
    // only `rows` of X are solved for, the rest left at the start.
    // `residual`, when given, receives B - C X (as block PCG carries it).
    bool solve_from_start(const Eigen::MatrixXd& B, Eigen::MatrixXd& X, BlockPCGWork* work = nullptr,
                          BlockPCGRows rows = {}, Eigen::MatrixXd* residual = nullptr) const;

    // The current set-up succeeded and belongs to exactly this parameter point.
    bool set_up_at(const std::vector<double>& point) const { return ok && setup_point == point; }

    // Under PCG, the fill-free factor of Ainv as a pedigree's inverse, for the
    // preconditioner: recovered on first use and kept for the matrix at that
    // address. Null under LDLT, and where Ainv is no pedigree's inverse (an
    // H-inverse, say), which is tried once.
    std::shared_ptr<const PedigreeFactor> pedigree_factor_for(const SpMat& Ainv);

private:
    std::shared_ptr<const PedigreeFactor> pedigree_factor_;
    const SpMat* pedigree_source_ = nullptr;
};

// The backend of a run: `requested` unless auto_select; then PCG for more than
// 99,999 rows of the inverse, more than 29,999 with repeated records, more than
// 49,999 for two traits, or more than 4,999,999 stored entries; else LDLT.
MMESolverBackend resolve_mme_solver_backend(bool auto_select, MMESolverBackend requested, const SpMat& Ainv,
                                            bool repeated_records, bool two_trait);

// After a failed LDLT set-up whose symbolic analysis found the factor too large
// for CHOLMOD's 32-bit indices: the message naming its size and the PCG
// backend; empty otherwise.
std::string factor_too_large_message(const CSolver& C);

// "ldlt" or "pcg".
const char* mme_backend_name(MMESolverBackend backend);

}  // namespace quennix
