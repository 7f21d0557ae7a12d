#include "mme/sparse_inverse_solver.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/number_text.h"
#include "core/run_log.h"
#include "numerics/pcg.h"

namespace quennix {

double ainv_accept_bound(double pcg_tol) { return std::max(3e-4, 25.0 * pcg_tol); }

bool SparseInverseSolver::factorize(const SpMat& A) {
    Ainv = &A;
    Ainv_float32.reset();
    n = static_cast<int>(A.rows());
    jacobi_diag = make_safe_preconditioner_diag(sparse_diag_vector(A));
    last_iters = 0;
    last_converged = false;
    last_relres = 1.0;
    if (A.rows() != A.cols() || n <= 0) {
        ok = false;
    } else if (backend != MME_BACKEND_LDLT) {
        if (use_float32 == 1) Ainv_float32 = std::make_shared<SpMatF>(to_float32(A));
        ok = true;
    } else {
        ok = cholesky.factorize(A);
    }
    return ok;
}

bool SparseInverseSolver::solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    if (!ok || b.size() != n) return false;
    if (backend == MME_BACKEND_LDLT) {
        const bool valid = cholesky.solve(b, x);
        last_iters = 1;
        last_converged = valid;
        last_relres = valid ? 0.0 : std::numeric_limits<double>::max();
        return valid;
    }
    if (x.size() != n) x = Eigen::VectorXd::Zero(n);
    const SpMat& A = *Ainv;
    const SpMatF* Af = Ainv_float32.get();
    const VectorOperator op = [&A, Af](const Eigen::VectorXd& v, Eigen::VectorXd& y) {
        symmetric_sparse_matvec(A, Af, v, y);
    };
    const Eigen::VectorXd& d = jacobi_diag;
    const VectorOperator precond = [&d](const Eigen::VectorXd& r, Eigen::VectorXd& z) { z = r.cwiseQuotient(d); };
    const PCGInfo info = pcg_solve(op, precond, b, x, pcg_maxit, pcg_tol);
    last_iters = info.iters;
    last_relres = info.relres;
    last_converged = info.converged;
    if (info.converged) return true;
    return last_relres <= ainv_accept_bound(pcg_tol) && x.allFinite();
}

bool SparseInverseSolver::solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const {
    if (!ok || B.rows() != n) return false;
    if (backend == MME_BACKEND_LDLT) {
        const bool valid = cholesky.solve(B, X);
        last_iters = 1;
        last_converged = valid;
        last_relres = valid ? 0.0 : std::numeric_limits<double>::max();
        return valid;
    }
    X = Eigen::MatrixXd::Zero(n, B.cols());
    Eigen::VectorXd x;
    for (Eigen::Index j = 0; j < B.cols(); ++j) {
        x.resize(0);
        if (!solve(Eigen::VectorXd(B.col(j)), x)) return false;
        X.col(j) = x;
    }
    return true;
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
    if (Asolver.backend == MME_BACKEND_PCG)
        log << pcg_state_line("   Ainv PCG: ", Asolver.last_iters, Asolver.last_relres, Asolver.pcg_tol,
                              ainv_accept_bound(Asolver.pcg_tol), Asolver.last_converged);
    if (C.backend == MME_BACKEND_PCG)
        log << pcg_state_line("   MME  PCG: ", C.last_iters, C.last_relres, C.pcg_tol, csolver_accept_bound(C.pcg_tol),
                              C.last_converged);
}

}  // namespace quennix
