#include "numerics/block_pcg.h"

#include <omp.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quennix {

namespace {

constexpr double BLOCK_PCG_FLOOR = 1e-30;
// Block entries from which the columns' vector work is spread over the threads.
constexpr Eigen::Index BLOCK_PCG_PARALLEL_ENTRIES = 200000;

void apply_checked(const BlockOperator& op, const Eigen::MatrixXd& in, Eigen::MatrixXd& out, const char* what) {
    op(in, out);
    if (out.rows() != in.rows() || out.cols() != in.cols())
        throw std::logic_error(std::string("pcg_solve_multi_rhs: ") + what + " returned a " +
                               std::to_string(out.rows()) + " x " + std::to_string(out.cols()) +
                               " block, expected " + std::to_string(in.rows()) + " x " +
                               std::to_string(in.cols()));
}

}  // namespace

BlockPCGInfo pcg_solve_multi_rhs(const BlockOperator& A, const BlockOperator& M, const Eigen::MatrixXd& B,
                                 Eigen::MatrixXd& X, int maxit, double tol, Eigen::MatrixXd* residual) {
    const Eigen::Index n = B.rows(), k = B.cols();
    if (X.rows() != n || X.cols() != k) X = Eigen::MatrixXd::Zero(n, k);

    // Work storage, allocated once: five n x k blocks and the per-column scalars.
    Eigen::MatrixXd AX(n, k), R(n, k), Z(n, k), P(n, k), AP(n, k);
    apply_checked(A, X, AX, "system operator");
    R = B - AX;
    Eigen::VectorXd bnorm(k), rz(k), rel(k);
    for (Eigen::Index j = 0; j < k; ++j) bnorm[j] = std::max(B.col(j).norm(), BLOCK_PCG_FLOOR);
    apply_checked(M, R, Z, "preconditioner");
    P = Z;
    std::vector<char> active(static_cast<std::size_t>(k), 1);

    BlockPCGInfo info;
    info.iters.assign(static_cast<std::size_t>(k), 0);
    info.relres.assign(static_cast<std::size_t>(k), 0.0);
    info.converged.assign(static_cast<std::size_t>(k), false);
    if (residual != nullptr) residual->resize(n, k);
    if (k == 0) return info;

    auto finish_column = [&](Eigen::Index j, int it) {
        if (residual != nullptr) residual->col(j) = R.col(j);  // before the frozen column is zeroed
        info.iters[j] = it;
        info.relres[j] = rel[j];
        // NaN fails the strict test by itself; a non-finite iterate never counts as a solution.
        info.converged[j] = X.col(j).allFinite();
        active[j] = 0;
    };

    // The columns' vector work is spread over the threads, each column on one
    // thread with the arithmetic it has alone, so the numbers do not depend on
    // the thread count; a small block stays on one thread.
    const bool spread = !omp_in_parallel() && k > 1 && n * k >= BLOCK_PCG_PARALLEL_ENTRIES;
    std::vector<char> met(static_cast<std::size_t>(k), 0);
    Eigen::Index n_active = k;
#pragma omp parallel for schedule(static, 1) if (spread)
    for (Eigen::Index j = 0; j < k; ++j) {
        rz[j] = R.col(j).dot(Z.col(j));
        rel[j] = R.col(j).norm() / bnorm[j];
    }
    for (Eigen::Index j = 0; j < k; ++j) {
        if (rel[j] < tol) {
            finish_column(j, 0);
            R.col(j).setZero();
            P.col(j).setZero();
            --n_active;
        }
    }

    // Once columns have finished, A (the costly product) sees only the
    // unfinished ones, gathered in order into a narrower block.
    Eigen::MatrixXd P_active, AP_active;
    std::vector<Eigen::Index> order;
    for (int it = 1; it <= maxit && n_active > 0; ++it) {
        if (n_active == k) {
            apply_checked(A, P, AP, "system operator");
        } else {
            order.clear();
            for (Eigen::Index j = 0; j < k; ++j)
                if (active[j]) order.push_back(j);
            P_active.resize(n, n_active);
#pragma omp parallel for schedule(static, 1) if (spread)
            for (Eigen::Index c = 0; c < n_active; ++c) P_active.col(c) = P.col(order[c]);
            apply_checked(A, P_active, AP_active, "system operator");
#pragma omp parallel for schedule(static, 1) if (spread)
            for (Eigen::Index c = 0; c < n_active; ++c) AP.col(order[c]) = AP_active.col(c);
        }
#pragma omp parallel for schedule(static, 1) if (spread)
        for (Eigen::Index j = 0; j < k; ++j) {
            met[static_cast<std::size_t>(j)] = 0;
            if (!active[j]) continue;
            const double alpha = rz[j] / std::max(P.col(j).dot(AP.col(j)), BLOCK_PCG_FLOOR);
            X.col(j).noalias() += alpha * P.col(j);
            R.col(j).noalias() -= alpha * AP.col(j);
            rel[j] = R.col(j).norm() / bnorm[j];
            met[static_cast<std::size_t>(j)] = rel[j] < tol;
        }
        for (Eigen::Index j = 0; j < k; ++j) {
            if (!active[j]) continue;
            ++info.column_steps;
            if (met[static_cast<std::size_t>(j)]) {
                finish_column(j, it);
                --n_active;
                // A finished column stays zero in R and P (nothing updates it again).
                R.col(j).setZero();
                P.col(j).setZero();
            }
        }
        if (n_active == 0) break;
        apply_checked(M, R, Z, "preconditioner");
#pragma omp parallel for schedule(static, 1) if (spread)
        for (Eigen::Index j = 0; j < k; ++j) {
            if (!active[j]) continue;
            const double rz_new = R.col(j).dot(Z.col(j));
            const double beta = rz_new / std::max(rz[j], BLOCK_PCG_FLOOR);
            P.col(j) = Z.col(j) + beta * P.col(j);
            rz[j] = rz_new;
        }
    }

    for (Eigen::Index j = 0; j < k; ++j) {
        if (!active[j]) continue;
        if (residual != nullptr) residual->col(j) = R.col(j);
        info.iters[j] = std::max(maxit, 0);
        info.relres[j] = rel[j];
        info.converged[j] = false;
    }
    return info;
}

}  // namespace quennix
