#include "mme/c_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "core/number_text.h"
#include "numerics/lanczos.h"
#include "numerics/pcg.h"
#include "numerics/random_draws.h"

namespace quennix {

double csolver_accept_bound(double pcg_tol) { return std::max(1e-4, 10.0 * pcg_tol); }

std::string factor_too_large_message(const CSolver& C) {
    if (C.backend != MME_BACKEND_LDLT || C.ok || !C.cholesky.too_large()) return "";
    // CHOLMOD counts the factor's entries before its supernodes are padded with
    // explicit zeros; the padded count is the one beyond the index range.
    const double entries = C.cholesky.analysed_entries();
    std::string size = "more than 2147483647 entries with its supernodal padding";
    if (entries > 0.0)
        size += "; " + detail::general_text(entries, 4) + " before it, " +
                detail::fixed_text(8.0 * entries / (1024.0 * 1024.0 * 1024.0), 1) + " GiB";
    return "The sparse Cholesky factor of the MME coefficient matrix is too large for its 32-bit indices (" + size +
           "); use --mme-solver pcg.";
}

std::shared_ptr<const PedigreeFactor> CSolver::pedigree_factor_for(const SpMat& Ainv) {
    if (backend != MME_BACKEND_PCG) return nullptr;
    if (pedigree_source_ != &Ainv) {
        pedigree_source_ = &Ainv;
        // Only a preconditioner: without the memory to peel, the block diagonal serves.
        try {
            auto factor = std::make_shared<PedigreeFactor>();
            pedigree_factor_ = factor->recover(Ainv) ? std::move(factor) : nullptr;
        } catch (const std::bad_alloc&) {
            pedigree_factor_ = nullptr;
        }
    }
    return pedigree_factor_;
}

const char* mme_backend_name(MMESolverBackend backend) { return backend == MME_BACKEND_PCG ? "pcg" : "ldlt"; }

MMESolverBackend resolve_mme_solver_backend(bool auto_select, MMESolverBackend requested, const SpMat& Ainv,
                                            bool repeated_records, bool two_trait) {
    if (!auto_select) return requested;
    const Eigen::Index rows = Ainv.rows();
    const Eigen::Index stored = Ainv.nonZeros();
    if (rows > 99999 || (rows > 29999 && repeated_records) || stored > 4999999 || (rows > 49999 && two_trait))
        return MME_BACKEND_PCG;
    return MME_BACKEND_LDLT;
}

bool CSolver::factorize(const SpMat& C) {
    n = static_cast<int>(C.rows());
    C_block_matvec = nullptr;
    block_preconditioner = nullptr;
    C_block_with_dots = nullptr;
    preconditioner_with_dots = nullptr;
    preconditioner_below_C = false;
    reset_last_solve();
    C_copy.reset();
    setup_point.clear();
    assemble_C = nullptr;
    ok = false;
    logdet_ok = false;
    logdet_se = 0.0;
    if (C.rows() != C.cols()) return false;

    if (backend == MME_BACKEND_LDLT) {
        if (n == 0) {
            logdet = 0.0;
            logdet_ok = true;
            ok = true;
            return true;
        }
        // The factorisation keeps its ordering and symbolic analysis while the
        // pattern stays the same, as it does from one parameter point to the next.
        // C is positive definite: a pivot that is not a finite positive number says it is not.
        if (!cholesky.factorize(C)) return false;
        logdet = cholesky.logdet();
        logdet_ok = true;
        ok = true;
        return true;
    }

    VectorOperator op;
    if (backend == MME_BACKEND_PCG && use_float32 == 1) {
        // A fresh copy per set-up (C changes with the parameters); the operator
        // holds its own share, so a later set-up cannot pull it away.
        auto Cf = std::make_shared<const SpMatF>(to_float32(C));
        op = [Cf](const Eigen::VectorXd& x, Eigen::VectorXd& y) { symmetric_sparse_matvec(SpMat(), Cf.get(), x, y); };
    } else {
        C_copy = std::make_shared<SpMat>(C);
        C_copy->makeCompressed();
        std::shared_ptr<const SpMat> Cd = C_copy;
        op = [Cd](const Eigen::VectorXd& x, Eigen::VectorXd& y) { symmetric_sparse_matvec(*Cd, nullptr, x, y); };
    }
    if (!factorize_operator(n, std::move(op), sparse_diag_vector(C), true)) return false;
    if (C_copy) {
        std::shared_ptr<const SpMat> held = C_copy;
        assemble_C = [held] { return *held; };
    }
    return true;
}

bool CSolver::factorize_operator(int n_in, VectorOperator op, const Eigen::VectorXd& diag, bool estimate_logdet) {
    return factorize_operator(n_in, std::move(op), nullptr, nullptr, diag, estimate_logdet);
}

bool CSolver::factorize_operator(int n_in, VectorOperator op, BlockOperator block_op, BlockOperator precond,
                                 const Eigen::VectorXd& diag, bool estimate_logdet) {
    n = n_in;
    C_matvec = std::move(op);
    C_block_matvec = std::move(block_op);
    block_preconditioner = std::move(precond);
    C_block_with_dots = nullptr;
    preconditioner_with_dots = nullptr;
    jacobi_diag = make_safe_preconditioner_diag(diag);
    reset_last_solve();
    setup_point.clear();
    assemble_C = nullptr;
    ok = false;
    logdet_ok = false;
    if (backend != MME_BACKEND_PCG || n < 1 || n != jacobi_diag.size()) return false;

    logdet = 0.0;
    logdet_se = 0.0;
    if (estimate_logdet) {
        // log|C| = sum log d_i + log|D^-1/2 C D^-1/2| with D the safe Jacobi
        // diagonal: the quadrature runs on the scaled matrix, whose unit diagonal
        // keeps its spectrum narrow even when the fixed-effect columns are on very
        // different scales, so a few Lanczos steps resolve it and the estimate
        // moves smoothly with the parameters.
        const Eigen::VectorXd inv_sqrt_d = jacobi_diag.cwiseSqrt().cwiseInverse();
        const VectorOperator& Cop = C_matvec;
        const VectorOperator scaled = [&Cop, &inv_sqrt_d](const Eigen::VectorXd& x, Eigen::VectorXd& y) {
            Cop(x.cwiseProduct(inv_sqrt_d), y);
            y.array() *= inv_sqrt_d.array();
        };
        const double floor = 1e-12;
        const int probes = std::max(4, slq_probes);
        const int steps = std::max(5, std::min(lanczos_steps, n));
        std::vector<SLQProbe> rules;
        if (C_block_matvec) {
            // All probes in lock step, one block product per Lanczos step.
            const BlockOperator& Cblock = C_block_matvec;
            const BlockOperator scaled_block = [&Cblock, &inv_sqrt_d](const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) {
                Cblock(X.array().colwise() * inv_sqrt_d.array(), Y);
                Y.array().colwise() *= inv_sqrt_d.array();
            };
            Eigen::MatrixXd Z(n, probes);
            for (int i = 0; i < probes; ++i) Z.col(i) = rademacher_vec(n, seed, i);
            rules = lanczos_probe_block_operator(scaled_block, Z, steps);
        }
        double total = 0.0, squares = 0.0;
        for (int i = 0; i < probes; ++i) {
            const SLQProbe probe = C_block_matvec ? rules[static_cast<std::size_t>(i)]
                                                  : lanczos_one_probe_operator(scaled, rademacher_vec(n, seed, i), steps);
            double s = 0.0;
            for (Eigen::Index k = 0; k < probe.nodes.size(); ++k)
                s += probe.weights(k) * std::log(std::max(floor, probe.nodes(k)));
            total += probe.z2 * s;
            squares += (probe.z2 * s) * (probe.z2 * s);
        }
        logdet = jacobi_diag.array().log().sum() + total / probes;
        const double spread = (squares - total * total / probes) / (probes - 1);
        logdet_se = std::sqrt(std::max(spread, 0.0) / probes);
        // A log-determinant that is not a number cannot rank parameter points.
        if (!std::isfinite(logdet)) return false;
        logdet_ok = true;
    }
    ok = true;
    return true;
}

bool CSolver::solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    return solve_with(C_matvec, csolver_accept_bound(pcg_tol), b, x);
}

bool CSolver::solve(const Eigen::MatrixXd& B, Eigen::MatrixXd& X) const {
    return solve_block_with(C_matvec, csolver_accept_bound(pcg_tol), B, X, C_block_matvec ? &C_block_matvec : nullptr);
}

bool CSolver::solve_from_start(const Eigen::MatrixXd& B, Eigen::MatrixXd& X, BlockPCGWork* work,
                               BlockPCGRows rows, Eigen::MatrixXd* residual) const {
    if (work != nullptr) {
        // This set-up's operators (or none), not those of one the work blocks served before.
        work->product_with_dots = C_block_with_dots;
        work->precondition_with_dots = preconditioner_with_dots;
    }
    return solve_block_with(C_matvec, csolver_accept_bound(pcg_tol), B, X, C_block_matvec ? &C_block_matvec : nullptr,
                            true, work, rows, residual);
}

}  // namespace quennix
