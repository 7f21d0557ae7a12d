/*
 * Estimates the mean diagonal of a matrix given as its sparse inverse by averaging z'x over random
 * sign vectors z, where x solves Ainv x = z by preconditioned conjugate gradients; each early exit
 * returns the neutral default value.
 */
#include "mme/mean_diag_a.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "numerics/pcg.h"
#include "numerics/random_draws.h"

namespace quennix {

MeanDiagAEstimate estimate_mean_diag_A_hutch(const SpMat& Ainv, int probes, std::uint64_t seed, int maxit,
                                             double tol) {
    MeanDiagAEstimate result;
    const Eigen::Index n = Ainv.rows();
    if (n < 1 || Ainv.cols() != n || probes <= 0) return result;
    const Eigen::VectorXd d = make_safe_preconditioner_diag(sparse_diag_vector(Ainv));
    const VectorOperator op = [&Ainv](const Eigen::VectorXd& v, Eigen::VectorXd& y) {
        symmetric_sparse_matvec(Ainv, nullptr, v, y);
    };
    const VectorOperator precond = [&d](const Eigen::VectorXd& r, Eigen::VectorXd& z) { z = r.cwiseQuotient(d); };
    std::mt19937_64 gen(seed);
    Eigen::VectorXd z(n), x(n);
    double sum = 0.0;
    for (int probe = 0; probe < probes; ++probe) {
        for (Eigen::Index i = 0; i < n; ++i) z(i) = rademacher_sign(gen());
        x.setZero();
        const PCGInfo info = pcg_solve(op, precond, z, x, std::max(maxit, 50), std::max(tol, 1e-10));
        if (!info.converged) {
            result.solve_failed = true;
            result.failed_relres = info.relres;
            return result;
        }
        sum += z.dot(x);
    }
    // The sum holds one trace estimate per probe, so it is divided by the probes and by n. For A =
    // 2I with n = 3, each z'x is 6, four probes sum to 24, and 24 / (4 * 3) = 2.
    const double estimate = sum / (static_cast<double>(probes) * static_cast<double>(n));
    if (estimate > 0.0 && std::isfinite(estimate)) {
        result.value = estimate;
        result.estimated = true;
    }
    return result;
}

}  // namespace quennix
