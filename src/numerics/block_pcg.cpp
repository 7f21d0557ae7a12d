#include "numerics/block_pcg.h"

#include "numerics/work_blocks.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quennix {

namespace {

constexpr double BLOCK_PCG_FLOOR = 1e-30;
// Block entries from which the columns' vector work is spread over the threads.
constexpr Eigen::Index BLOCK_PCG_PARALLEL_ENTRIES = 200000;
// Rows of one piece of the vector work: the pieces of every active column
// share out the threads evenly however few columns are left, and a column's
// sums add its pieces' partial sums in row order, so they do not depend on the
// thread count. A piece of the four vectors of an update stays in cache for
// the norm that follows it.
constexpr Eigen::Index BLOCK_PCG_PIECE_ROWS = 32768;

// The pieces of the active columns (in `order`) of an n-row block.
struct Pieces {
    Eigen::Index n = 0, per_column = 1;
    const std::vector<Eigen::Index>* order = nullptr;
    std::vector<double> partial;  // one per piece, then summed per column

    Eigen::Index count() const { return per_column * static_cast<Eigen::Index>(order->size()); }
    Eigen::Index column(Eigen::Index piece) const { return (*order)[static_cast<std::size_t>(piece / per_column)]; }
    Eigen::Index start(Eigen::Index piece) const { return (piece % per_column) * BLOCK_PCG_PIECE_ROWS; }
    Eigen::Index length(Eigen::Index piece) const {
        return std::min(BLOCK_PCG_PIECE_ROWS, n - start(piece));
    }
    // body(column, first row, rows) -> the piece's partial sum; then
    // sums[column] = the column's partial sums in row order.
    template <typename Body>
    void run(bool spread, Eigen::VectorXd* sums, const Body& body) {
        const Eigen::Index total = count();
        partial.assign(static_cast<std::size_t>(total), 0.0);
#pragma omp parallel for schedule(static) if (spread)
        for (Eigen::Index q = 0; q < total; ++q)
            partial[static_cast<std::size_t>(q)] = body(column(q), start(q), length(q));
        if (sums == nullptr) return;
        for (std::size_t c = 0; c < order->size(); ++c) {
            double s = 0.0;
            for (Eigen::Index q = 0; q < per_column; ++q)
                s += partial[c * static_cast<std::size_t>(per_column) + static_cast<std::size_t>(q)];
            (*sums)[(*order)[c]] = s;
        }
    }
};

void check_shape(const Eigen::MatrixXd& in, const Eigen::MatrixXd& out, const char* what) {
    if (out.rows() != in.rows() || out.cols() != in.cols())
        throw std::logic_error(std::string("pcg_solve_multi_rhs: ") + what + " returned a " +
                               std::to_string(out.rows()) + " x " + std::to_string(out.cols()) +
                               " block, expected " + std::to_string(in.rows()) + " x " +
                               std::to_string(in.cols()));
}

void apply_checked(const BlockOperator& op, const Eigen::MatrixXd& in, Eigen::MatrixXd& out, const char* what) {
    op(in, out);
    check_shape(in, out, what);
}

void apply_checked(const BlockOperatorWithDots& op, const Eigen::MatrixXd& in, Eigen::MatrixXd& out,
                   Eigen::VectorXd& dots, const char* what) {
    op(in, out, dots);
    check_shape(in, out, what);
    if (dots.size() != in.cols())
        throw std::logic_error(std::string("pcg_solve_multi_rhs: ") + what + " returned " +
                               std::to_string(dots.size()) + " dots for " + std::to_string(in.cols()) + " columns");
}

}  // namespace

BlockPCGInfo pcg_solve_multi_rhs(const BlockOperator& A, const BlockOperator& M, const Eigen::MatrixXd& B,
                                 Eigen::MatrixXd& X, int maxit, double tol, Eigen::MatrixXd* residual,
                                 BlockPCGWork* work, BlockPCGRows rows) {
    const Eigen::Index n = B.rows(), k = B.cols();
    const Eigen::Index x_begin = std::clamp<Eigen::Index>(rows.begin, 0, n);
    const Eigen::Index x_end = rows.end < 0 ? n : std::clamp<Eigen::Index>(rows.end, x_begin, n);
    if (X.rows() != n || X.cols() != k) {
        resize_work_block(X, n, k);
        X.setZero();
    }

    // Work storage, allocated once (or kept by the caller): four n x k blocks
    // and the per-column scalars.
    BlockPCGWork own;
    BlockPCGWork& w = work != nullptr ? *work : own;
    Eigen::MatrixXd &R = w.R, &Z = w.Z, &P = w.P, &AP = w.AP;
    for (Eigen::MatrixXd* W : {&R, &Z, &P, &AP}) resize_work_block(*W, n, k);
    if (X.isZero(0.0)) {
        R = B;  // the usual zero start needs no product
    } else {
        apply_checked(A, X, AP, "system operator");
        R = B - AP;
    }
    Eigen::VectorXd bnorm(k), rz(k), rel(k), dots;
    for (Eigen::Index j = 0; j < k; ++j) bnorm[j] = std::max(B.col(j).norm(), BLOCK_PCG_FLOOR);
    std::vector<char> active(static_cast<std::size_t>(k), 1);

    BlockPCGInfo info;
    info.iters.assign(static_cast<std::size_t>(k), 0);
    info.relres.assign(static_cast<std::size_t>(k), 0.0);
    info.converged.assign(static_cast<std::size_t>(k), false);
    if (residual != nullptr) resize_work_block(*residual, n, k);
    if (k == 0) return info;

    auto finish_column = [&](Eigen::Index j, int it) {
        if (residual != nullptr) residual->col(j) = R.col(j);  // before the frozen column is zeroed
        info.iters[j] = it;
        info.relres[j] = rel[j];
        // NaN fails the strict test by itself; a non-finite iterate never counts as a solution.
        info.converged[j] = X.col(j).segment(x_begin, x_end - x_begin).allFinite();
        active[j] = 0;
        // A finished column stays zero in R and P (nothing updates it again).
        R.col(j).setZero();
        P.col(j).setZero();
    };

    Eigen::Index n_active = k;
    // The active columns in order, and their pieces.
    std::vector<Eigen::Index> order(static_cast<std::size_t>(k));
    for (Eigen::Index j = 0; j < k; ++j) order[static_cast<std::size_t>(j)] = j;
    Pieces pieces;
    pieces.n = n;
    pieces.per_column = std::max<Eigen::Index>(1, (n + BLOCK_PCG_PIECE_ROWS - 1) / BLOCK_PCG_PIECE_ROWS);
    pieces.order = &order;
    const bool spread_rows = !omp_in_parallel() && n * k >= BLOCK_PCG_PARALLEL_ENTRIES;
    Eigen::VectorXd sums(k), sums2(k);

    // AP = A P (P being the active columns' block), and Z = M^-1 R with
    // to[j] = r_j'z_j of the active columns: their dots from the operators
    // themselves when they form them, else from a pass over both blocks.
    const bool fused_A = static_cast<bool>(w.product_with_dots);
    const bool fused_M = static_cast<bool>(w.precondition_with_dots);
    const auto product = [&](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
        if (fused_A)
            apply_checked(w.product_with_dots, in, out, dots, "system operator");
        else
            apply_checked(A, in, out, "system operator");
    };
    const auto precondition = [&](Eigen::VectorXd& to) {
        if (fused_M) {
            apply_checked(w.precondition_with_dots, R, Z, dots, "preconditioner");
            for (const Eigen::Index j : order) to[j] = dots[j];
        } else {
            apply_checked(M, R, Z, "preconditioner");
            pieces.run(spread_rows, &to, [&](Eigen::Index j, Eigen::Index r0, Eigen::Index len) {
                return R.col(j).segment(r0, len).dot(Z.col(j).segment(r0, len));
            });
        }
    };

    precondition(rz);
    P = Z;
    pieces.run(spread_rows, &sums, [&](Eigen::Index j, Eigen::Index r0, Eigen::Index len) {
        return R.col(j).segment(r0, len).squaredNorm();
    });
    for (Eigen::Index j = 0; j < k; ++j) rel[j] = std::sqrt(sums[j]) / bnorm[j];
    Eigen::VectorXd bound = rz;  // of each column's r'A^-1 r, for the energy test
    for (Eigen::Index j = 0; j < k; ++j) {
        if (rel[j] < tol) {
            finish_column(j, 0);
            --n_active;
        }
    }
    const auto keep_active = [&] {
        order.clear();
        for (Eigen::Index j = 0; j < k; ++j)
            if (active[j]) order.push_back(j);
    };
    keep_active();

    // Once columns have finished, A (the costly product) sees only the
    // unfinished ones, gathered in order into a narrower block (both blocks
    // sized here, so the operator writes into storage already on huge pages:
    // on a large system each narrowing allocates them anew).
    Eigen::MatrixXd &P_active = w.P_active, &AP_active = w.AP_active;
    Eigen::VectorXd alpha(k);
    for (int it = 1; it <= maxit && n_active > 0; ++it) {
        if (w.abandon && w.abandon()) break;
        if (n_active == k) {
            product(P, AP);
        } else {
            resize_work_block(P_active, n, n_active);
            resize_work_block(AP_active, n, n_active);
#pragma omp parallel for schedule(static, 1) if (spread_rows)
            for (Eigen::Index c = 0; c < n_active; ++c) P_active.col(c) = P.col(order[c]);
            product(P_active, AP_active);
#pragma omp parallel for schedule(static, 1) if (spread_rows)
            for (Eigen::Index c = 0; c < n_active; ++c) AP.col(order[c]) = AP_active.col(c);
        }
        if (fused_A)
            for (Eigen::Index c = 0; c < n_active; ++c) sums[order[c]] = dots[c];
        else
            pieces.run(spread_rows, &sums, [&](Eigen::Index j, Eigen::Index r0, Eigen::Index len) {
                return P.col(j).segment(r0, len).dot(AP.col(j).segment(r0, len));
            });
        for (const Eigen::Index j : order) alpha[j] = rz[j] / std::max(sums[j], BLOCK_PCG_FLOOR);
        // The updates and the residual's norm in one visit of each piece.
        pieces.run(spread_rows, &sums2, [&](Eigen::Index j, Eigen::Index r0, Eigen::Index len) {
            const Eigen::Index x0 = std::max(r0, x_begin), x1 = std::min(r0 + len, x_end);
            if (x1 > x0) X.col(j).segment(x0, x1 - x0).noalias() += alpha[j] * P.col(j).segment(x0, x1 - x0);
            auto r = R.col(j).segment(r0, len);
            r.noalias() -= alpha[j] * AP.col(j).segment(r0, len);
            return r.squaredNorm();
        });
        for (const Eigen::Index j : order) {
            rel[j] = std::sqrt(sums2[j]) / bnorm[j];
            ++info.column_steps;
            if (rel[j] < tol) {
                finish_column(j, it);
                --n_active;
            }
        }
        if (w.energy_test) {
            // The error in A's norm falls by exactly alpha r'z in a step, so the
            // last bound less alpha r'z bounds it after the step: a column that
            // meets the test here spares the block a preconditioning. A bound
            // that rounding has taken to zero or below is dropped (the next one
            // starts afresh from r'M^-1 r).
            for (const Eigen::Index j : order) {
                if (!active[j]) continue;
                bound[j] -= alpha[j] * rz[j];
                if (!(bound[j] > 0.0) || !w.energy_test(j, bound[j])) continue;
                finish_column(j, it);
                --n_active;
            }
        }
        if (n_active == 0) break;
        keep_active();
        precondition(sums);
        for (const Eigen::Index j : order) {
            alpha[j] = sums[j] / std::max(rz[j], BLOCK_PCG_FLOOR);  // beta
            rz[j] = sums[j];
        }
        if (w.energy_test) {
            for (const Eigen::Index j : order) {
                // Gauss-Radau with the spectrum's lower end 1: the harmonic sum
                // of the carried bound and r'M^-1 r, below both.
                const double carried = bound[j];
                bound[j] = carried > 0.0 && rz[j] > 0.0 ? 1.0 / (1.0 / carried + 1.0 / rz[j]) : rz[j];
                if (!w.energy_test(j, bound[j])) continue;
                finish_column(j, it);
                --n_active;
            }
            if (n_active == 0) break;
            keep_active();
        }
        pieces.run(spread_rows, nullptr, [&](Eigen::Index j, Eigen::Index r0, Eigen::Index len) {
            auto p = P.col(j).segment(r0, len);
            p = Z.col(j).segment(r0, len) + alpha[j] * p;
            return 0.0;
        });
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
