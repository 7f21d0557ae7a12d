#include "mme/deflated_starts.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quennix {

namespace {

constexpr double LANCZOS_RELATIVE_RESIDUAL = 1e-10;
// Rows per piece of the Ritz vectors' assembly from the kept Lanczos vectors.
constexpr Eigen::Index RITZ_PIECE_ROWS = 16384;

// PCG's Lanczos process on C x = b: alpha and beta of each step, stopping at
// the residual test or after max_steps (steps < 0), or after exactly `steps`
// steps. With `ritz`, U += v_k ritz.row(k) for each Lanczos vector
// v_k = (-1)^k z_k / sqrt(r_k'z_k); with `basis` (n x max_steps), v_k in its
// column k instead. False on a breakdown before any step.
bool lanczos(const CSolver::BlockSolveOperators& ops, const Eigen::VectorXd& b, int max_steps, int steps,
             std::vector<double>& alpha, std::vector<double>& beta, const Eigen::MatrixXd* ritz,
             Eigen::MatrixXd* U, Eigen::MatrixXf* basis) {
    alpha.clear();
    beta.clear();
    const double bnorm = b.norm();
    Eigen::MatrixXd r = b, z, d, q;
    ops.precondition(r, z);
    double rz = r.col(0).dot(z.col(0));
    d = z;
    for (int k = 0; steps < 0 ? k < max_steps : k < steps; ++k) {
        if (!(rz > 0.0) || !std::isfinite(rz)) break;
        const double scale = (k % 2 != 0 ? -1.0 : 1.0) / std::sqrt(rz);
        if (U != nullptr) U->noalias() += scale * z.col(0) * ritz->row(k);
        if (basis != nullptr) basis->col(k) = (scale * z.col(0)).cast<float>();
        ops.product(d, q);
        const double dq = d.col(0).dot(q.col(0));
        if (!(dq > 0.0) || !std::isfinite(dq)) break;
        alpha.push_back(rz / dq);
        r.col(0) -= alpha.back() * q.col(0);
        if (steps < 0 && r.col(0).norm() < LANCZOS_RELATIVE_RESIDUAL * bnorm) break;
        if (steps >= 0 && k + 1 == steps) break;
        ops.precondition(r, z);
        const double next = r.col(0).dot(z.col(0));
        beta.push_back(next / rz);
        rz = next;
        d = z + beta.back() * d;
    }
    return !alpha.empty();
}

}  // namespace

bool DeflatedStarts::build(const CSolver& C, const Eigen::VectorXd& b, int vectors, int max_steps,
                           double basis_bytes) {
    U_.resize(0, 0);
    if (!C.ok || C.backend != MME_BACKEND_PCG || b.size() != C.n || vectors < 1 || !(b.norm() > 0.0) ||
        (!C.C_block_matvec && !C.C_matvec))
        return false;
    const CSolver::BlockSolveOperators ops =
        C.block_solve_operators(C.C_matvec, C.C_block_matvec ? &C.C_block_matvec : nullptr);
    std::vector<double> alpha, beta;
    // The Lanczos vectors kept in float32 where they fit basis_bytes (the
    // starts need no more: any U gives a valid start, and U'CU is taken from
    // U as it is); else rebuilt by a second run.
    Eigen::MatrixXf basis;
    const bool keep = max_steps > 0 && 4.0 * static_cast<double>(C.n) * max_steps <= basis_bytes;
    if (keep) basis.resize(C.n, max_steps);
    if (!lanczos(ops, b, max_steps, -1, alpha, beta, nullptr, nullptr, keep ? &basis : nullptr)) return false;
    const Eigen::Index steps = static_cast<Eigen::Index>(alpha.size());
    // A short run (a well-conditioned C, or a small one) has nothing to deflate.
    if (steps < 4 * vectors) return false;
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(steps, steps);
    for (Eigen::Index k = 0; k < steps; ++k) {
        T(k, k) = 1.0 / alpha[static_cast<std::size_t>(k)];
        if (k > 0) T(k, k) += beta[static_cast<std::size_t>(k - 1)] / alpha[static_cast<std::size_t>(k - 1)];
        if (k + 1 < steps)
            T(k, k + 1) = T(k + 1, k) =
                std::sqrt(beta[static_cast<std::size_t>(k)]) / alpha[static_cast<std::size_t>(k)];
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(T);
    if (eigen.info() != Eigen::Success) return false;
    // Eigenvalues ascending: the first columns belong to the smallest.
    const Eigen::MatrixXd ritz = eigen.eigenvectors().leftCols(vectors);
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(C.n, vectors);
    if (keep) {
        // U = V ritz in pieces of rows over the threads (fixed pieces: the
        // same bytes on any thread count); V is read once.
        const Eigen::Index n = C.n, pieces = (n + RITZ_PIECE_ROWS - 1) / RITZ_PIECE_ROWS;
#pragma omp parallel for schedule(static) if (pieces > 1 && !omp_in_parallel())
        for (Eigen::Index q = 0; q < pieces; ++q) {
            const Eigen::Index r0 = q * RITZ_PIECE_ROWS, len = std::min(RITZ_PIECE_ROWS, n - r0);
            U.middleRows(r0, len).noalias() =
                basis.block(r0, 0, len, steps).cast<double>() * ritz;
        }
    } else {
        std::vector<double> again_alpha, again_beta;
        if (!lanczos(ops, b, max_steps, static_cast<int>(steps), again_alpha, again_beta, &ritz, &U, nullptr) ||
            again_alpha.size() != alpha.size())
            return false;
    }
    Eigen::MatrixXd CU;
    ops.product(U, CU);
    const Eigen::MatrixXd G = U.transpose() * CU;
    projection_.compute(0.5 * (G + G.transpose()));
    if (projection_.info() != Eigen::Success || !U.allFinite()) return false;
    U_ = std::move(U);
    return true;
}

void DeflatedStarts::unit_columns_start(int start, int count, Eigen::MatrixXd& X) const {
    if (U_.cols() == 0) {
        X.resize(0, 0);
        return;
    }
    X.noalias() = U_ * projection_.solve(U_.middleRows(start, count).transpose());
}

}  // namespace quennix
