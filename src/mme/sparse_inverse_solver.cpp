/*
 * Applies A to vectors and blocks while holding only its sparse inverse, by solving Ainv x = b.
 * factorize must come first: it keeps a pointer to the caller's matrix and sets ok, which both
 * solve overloads test before touching that pointer. The solves pass the base class a product with
 * Ainv and an acceptance bound; the logger later prints the state the last PCG solve left.
 */
#include "mme/sparse_inverse_solver.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/number_text.h"
#include "core/run_log.h"
#include "numerics/pcg.h"

namespace quennix {

// The two terms cross at a tolerance of 1.2e-5: 1e-6 gives 3e-4, while 1e-4 gives 2.5e-3.
double ainv_accept_bound(double pcg_tol) { return std::max(3e-4, 25.0 * pcg_tol); }

bool SparseInverseSolver::factorize(const SpMat& A) {
    Ainv = &A;
    forget_float32_copy();
    n = static_cast<int>(A.rows());
    jacobi_diag = make_safe_preconditioner_diag(sparse_diag_vector(A));
    reset_last_solve();
    // An empty or non-square matrix leaves ok false, so later solves return false at once.
    if (A.rows() != A.cols() || n <= 0) {
        ok = false;
    } else if (backend != MME_BACKEND_LDLT) {
        // No numerical test is made on this branch: a matrix that is not positive definite can
        // only show up during a solve.
        float32_copy_for(A);
        ok = true;
    } else {
        ok = cholesky.factorize(A);
    }
    return ok;
}

namespace {

// x = A b through PCG on Ainv x = b, products in float32 when the copy is held.
VectorOperator inverse_operator(const SpMat& Ainv, const SpMatF* Ainv_float32) {
    // Ainv is captured by reference and the float32 copy by pointer, so both must outlive the
    // operator.
    return [&Ainv, Ainv_float32](const Eigen::VectorXd& v, Eigen::VectorXd& y) {
        symmetric_sparse_matvec(Ainv, Ainv_float32, v, y);
    };
}

}  // namespace

bool SparseInverseSolver::solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    if (!ok) return false;
    return solve_with(inverse_operator(*Ainv, held_float32_copy()), ainv_accept_bound(pcg_tol), b, x);
}

bool SparseInverseSolver::solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const {
    if (!ok) return false;
    const SpMat& A = *Ainv;
    const SpMatF* Af = held_float32_copy();
    // One pass over Ainv per block product, every column as the single product has it.
    const BlockOperator block = [&A, Af](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
        symmetric_sparse_block_product(A, Af, in, out);
    };
    // A null block pointer leaves only the single-vector operator for the columns.
    return solve_block_with(inverse_operator(A, Af), ainv_accept_bound(pcg_tol), B, X,
                            one_pass_block_products ? &block : nullptr);
}

namespace {

std::string pcg_state_line(const char* head, int iters, double relres, double tol, double bound, bool strict) {
    return std::string(head) + "iters=" + std::to_string(iters) + ", relres=" + detail::general_text(relres, 6) +
           ", requested tol=" + detail::general_text(tol, 6) + ", accepted <= " + detail::general_text(bound, 6) +
           ", strict_ok=" + (strict ? "Yes" : "No") + "\n";
}

}  // namespace

void log_sparse_pcg_diagnostics(Logger& log, const char* label, const SparseInverseSolver& Asolver,
                                const CSolver& C) {
    log << "   " << label << "\n";
    // Iteration counts and residuals are printed for PCG only; with both solvers on another
    // backend the label stands alone.
    if (Asolver.backend == MME_BACKEND_PCG)
        log << pcg_state_line("   Ainv PCG: ", Asolver.last_iters, Asolver.last_relres, Asolver.pcg_tol,
                              ainv_accept_bound(Asolver.pcg_tol), Asolver.last_converged);
    if (C.backend == MME_BACKEND_PCG)
        log << pcg_state_line("   MME  PCG: ", C.last_iters, C.last_relres, C.pcg_tol, csolver_accept_bound(C.pcg_tol),
                              C.last_converged);
}

}  // namespace quennix
