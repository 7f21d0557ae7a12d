/*
 * Solves A x = b by preconditioned conjugate gradients, with one core loop behind three entry
 * points that differ in tolerance, iteration limit and how a solve that hits the limit is counted.
 * The core updates x and the residual r together, tests r, and only then applies the
 * preconditioner to build the next search direction. Wrongly sized vectors throw, while numerical
 * trouble shows up in the returned PCGInfo.
 */
#include "numerics/pcg.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quennix {

namespace {

constexpr double FLOOR = 1e-30;

enum class LimitCount { MAXIT, MAXIT_PLUS_ONE };

void apply_checked(const VectorOperator& op, const Eigen::VectorXd& in, Eigen::VectorXd& out,
                   Eigen::Index n, const char* what) {
    // The operator may resize its output, so the length is checked after the call, before the
    // vector enters any arithmetic.
    op(in, out);
    if (out.size() != n)
        throw std::logic_error(std::string("pcg_solve: ") + what + " returned " + std::to_string(out.size()) +
                               " entries, expected " + std::to_string(n));
}

PCGInfo finish(int iters, double relres, double tol, const Eigen::VectorXd& x) {
    // NaN fails the strict test by itself; a non-finite iterate never counts as a solution.
    return PCGInfo{iters, relres, relres < tol && x.allFinite()};
}

PCGInfo pcg_core(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                 Eigen::VectorXd& x, int maxit, double tol, LimitCount limit) {
    const Eigen::Index n = b.size();
    if (x.size() != n)
        throw std::invalid_argument("pcg_solve: start vector has " + std::to_string(x.size()) +
                                    " entries, expected " + std::to_string(n));
    // The five work vectors, allocated once.
    Eigen::VectorXd Ax(n), r(n), z(n), p(n), Ap(n);

    apply_checked(A, x, Ax, n, "system operator");
    r = b - Ax;
    // The floor keeps b = 0 from dividing by zero: a zero start then has relres 0 and meets any
    // positive tolerance.
    const double bnorm = std::max(b.norm(), FLOOR);
    double relres = r.norm() / bnorm;
    if (relres < tol) return finish(0, relres, tol, x);

    apply_checked(M, r, z, n, "preconditioner");
    p = z;
    double rz = r.dot(z);
    // The count is a fixed 0 or 1 rather than maxit or maxit + 1, so a negative limit never yields
    // a negative iteration count.
    if (maxit <= 0) return finish(limit == LimitCount::MAXIT ? 0 : 1, relres, tol, x);

    for (int k = 1; k <= maxit; ++k) {
        apply_checked(A, p, Ap, n, "system operator");
        // A maximum, not an absolute value: non-positive curvature gives a huge step and goes on.
        const double alpha = rz / std::max(p.dot(Ap), FLOOR);
        x.noalias() += alpha * p;
        r.noalias() -= alpha * Ap;
        // Once this is NaN the test below cannot pass, and the loop runs on to its limit.
        relres = r.norm() / bnorm;
        if (relres < tol) return finish(k, relres, tol, x);
        apply_checked(M, r, z, n, "preconditioner");
        const double rz_new = r.dot(z);
        // Needs rz from before this iteration's update, so rz is overwritten only after p has been
        // rebuilt.
        const double beta = rz_new / std::max(rz, FLOOR);
        p = z + beta * p;
        rz = rz_new;
    }
    // With maxit = 200 this reports 200 or 201 iterations. The last relres failed the test, so
    // converged is false.
    return finish(limit == LimitCount::MAXIT ? maxit : maxit + 1, relres, tol, x);
}

}  // namespace

PCGInfo pcg_solve(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                  Eigen::VectorXd& x, int maxit, double tol) {
    return pcg_core(A, M, b, x, maxit, tol, LimitCount::MAXIT);
}

PCGInfo pcg_solve_ebv_form(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                           Eigen::VectorXd& x) {
    return pcg_core(A, M, b, x, PCG_EBV_MAXIT, PCG_EBV_TOL, LimitCount::MAXIT_PLUS_ONE);
}

PCGInfo pcg_solve_reml_form(const VectorOperator& A, const VectorOperator& M, const Eigen::VectorXd& b,
                            Eigen::VectorXd& x, int maxit) {
    return pcg_core(A, M, b, x, maxit, PCG_REML_TOL, LimitCount::MAXIT_PLUS_ONE);
}

}  // namespace quennix
