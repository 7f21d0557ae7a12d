#include "numerics/block_pcg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "dense_fixtures.h"
#include "numerics/pcg.h"

namespace quennix {

namespace {

// One matrix as a vector operator and as a block operator applied column by
// column, so block and single solves do the very same arithmetic.
struct Ops {
    Eigen::MatrixXd A;
    Eigen::VectorXd dinv;
    int block_calls = 0;
    explicit Ops(Eigen::MatrixXd a) : A(std::move(a)), dinv(A.diagonal().cwiseInverse()) {}
    VectorOperator vec_A() const {
        return [this](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = A * v; };
    }
    VectorOperator vec_M() const {
        return [this](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = dinv.cwiseProduct(v); };
    }
    BlockOperator block_A() {
        return [this](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
            ++block_calls;
            out.resize(V.rows(), V.cols());
            for (Eigen::Index j = 0; j < V.cols(); ++j) out.col(j) = A * Eigen::VectorXd(V.col(j));
        };
    }
    BlockOperator block_M() const {
        return [this](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) { out = dinv.asDiagonal() * V; };
    }
};

TEST(BlockPCG, EqualsSingleSolvesColumnByColumn) {
    Eigen::MatrixXd S = fixtures::spd_matrix(25, 7);
    S.diagonal() += Eigen::VectorXd::LinSpaced(25, 0, 10);
    Ops ops(S);
    Eigen::MatrixXd B = fixtures::uniform_matrix(25, 4, 8);
    B.col(2) *= 1e-3;  // columns meet the test in different iterations
    Eigen::MatrixXd X;  // empty: starts from zeros
    const BlockPCGInfo info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 100, 1e-9);
    ASSERT_EQ(X.rows(), 25);
    ASSERT_EQ(X.cols(), 4);
    std::int64_t steps = 0;
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        Eigen::VectorXd x = Eigen::VectorXd::Zero(25);
        const PCGInfo one = pcg_solve(ops.vec_A(), ops.vec_M(), B.col(j), x, 100, 1e-9);
        EXPECT_EQ(info.iters[j], one.iters);
        EXPECT_EQ(info.relres[j], one.relres);
        EXPECT_EQ(info.converged[j], one.converged);
        EXPECT_EQ(X.col(j), x);  // a finished column stays frozen
        EXPECT_LT((S * x - B.col(j)).norm(), 1e-8 * B.col(j).norm());
        steps += info.iters[j];
    }
    EXPECT_EQ(info.column_steps, steps);
    const int most = *std::max_element(info.iters.begin(), info.iters.end());
    EXPECT_EQ(ops.block_calls, most);  // one block product per iteration; the zero start needs none

    // A start that is not zero costs one product more.
    Eigen::MatrixXd W = Eigen::MatrixXd::Constant(25, 4, 0.01);
    ops.block_calls = 0;
    const BlockPCGInfo warm = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, W, 100, 1e-9);
    EXPECT_EQ(ops.block_calls, *std::max_element(warm.iters.begin(), warm.iters.end()) + 1);
    for (int j = 0; j < 4; ++j) EXPECT_LT((S * W.col(j) - B.col(j)).norm(), 1e-8 * B.col(j).norm());
}

TEST(BlockPCG, IdentityZeroColumnsAndLimits) {
    Ops ops(Eigen::MatrixXd::Identity(6, 6));
    Eigen::MatrixXd B = fixtures::uniform_matrix(6, 3, 9);
    B.col(1).setZero();
    Eigen::MatrixXd X(2, 2);  // wrong shape: starts from zeros
    BlockPCGInfo info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 10, 1e-8);
    EXPECT_EQ(info.iters, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(info.relres, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(info.converged, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(info.column_steps, 2);
    EXPECT_EQ(X, B);

    // maxit 0: no iteration; unfinished columns report their start residual.
    X.resize(0, 0);
    info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 0, 1e-8);
    EXPECT_EQ(info.iters, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(info.relres, (std::vector<double>{1.0, 0.0, 1.0}));
    EXPECT_EQ(info.converged, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(info.column_steps, 0);

    // tol <= 0: no column ever finishes.
    X.resize(0, 0);
    info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 4, 0.0);
    EXPECT_EQ(info.iters, (std::vector<int>{4, 4, 4}));
    EXPECT_EQ(info.converged, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(info.column_steps, 12);

    // k = 0.
    X.resize(0, 0);
    info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), Eigen::MatrixXd(6, 0), X, 4, 1e-8);
    EXPECT_TRUE(info.iters.empty());
    EXPECT_TRUE(info.relres.empty());
    EXPECT_TRUE(info.converged.empty());
    EXPECT_EQ(info.column_steps, 0);
}

TEST(BlockPCG, FinishedColumnsLeaveTheProductAndAreZeroForThePreconditioner) {
    // Column 0 is an eigenvector (finishes in iteration 1), column 1 is zero
    // (finished at the start), column 2 needs several iterations.
    const Eigen::VectorXd d = Eigen::VectorXd::LinSpaced(8, 1.0, 8.0);
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(8, 3);
    B(3, 0) = 2.0;
    B.col(2).setOnes();
    std::vector<Eigen::MatrixXd> a_inputs, m_inputs;
    const BlockOperator A = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
        a_inputs.push_back(V);
        out = d.asDiagonal() * V;
    };
    const BlockOperator M = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
        m_inputs.push_back(V);
        out = V;
    };
    Eigen::MatrixXd X;
    const BlockPCGInfo info = pcg_solve_multi_rhs(A, M, B, X, 50, 1e-10);
    ASSERT_EQ(info.iters[0], 1);
    ASSERT_EQ(info.iters[1], 0);
    ASSERT_GT(info.iters[2], 2);
    ASSERT_TRUE(info.converged[2]);
    EXPECT_EQ(info.column_steps, 1 + info.iters[2]);
    // A: one product of the directions per iteration (the zero start needs none).
    ASSERT_EQ(a_inputs.size(), static_cast<std::size_t>(info.iters[2]));
    // A sees only the unfinished columns: 0 and 2 in iteration 1, then 2 alone.
    for (std::size_t c = 0; c < a_inputs.size(); ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(a_inputs[c].cols(), c == 0 ? 2 : 1);
        EXPECT_FALSE(a_inputs[c].rightCols(1).isZero(0.0));
    }
    // M: the start residuals, then once per iteration that leaves a column active.
    ASSERT_EQ(m_inputs.size(), static_cast<std::size_t>(info.iters[2]));
    for (std::size_t c = 1; c < m_inputs.size(); ++c) {
        EXPECT_TRUE(m_inputs[c].col(0).isZero(0.0));
        EXPECT_TRUE(m_inputs[c].col(1).isZero(0.0));
    }
    EXPECT_LT((X.col(2) - d.cwiseInverse()).norm(), 1e-9);
    EXPECT_EQ(X(3, 0), 0.5);
    EXPECT_TRUE(X.col(1).isZero(0.0));
}

TEST(BlockPCG, NonFiniteColumnNeverConverges) {
    Ops ops(Eigen::MatrixXd::Identity(4, 4));
    Eigen::MatrixXd B = Eigen::MatrixXd::Ones(4, 2);
    B(2, 1) = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd X;
    const BlockPCGInfo info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 5, 1e-8);
    EXPECT_TRUE(info.converged[0]);
    EXPECT_FALSE(info.converged[1]);
    EXPECT_EQ(info.iters[1], 5);
}

// The residual block is B - A X of the returned X, for columns that met the
// test early and for columns stopped by the limit; with it b'u + u'r is
// accurate to second order in the residual where b'u is only first order.
TEST(BlockPCG, ReturnsTheResidualOfItsSolution) {
    Eigen::MatrixXd S = fixtures::spd_matrix(40, 21);
    S.diagonal() += Eigen::VectorXd::LinSpaced(40, 0, 30);
    Ops ops(S);
    Eigen::MatrixXd B = fixtures::uniform_matrix(40, 3, 22);
    const Eigen::MatrixXd exact = S.llt().solve(B);
    Eigen::MatrixXd X = 0.01 * fixtures::uniform_matrix(40, 3, 23);  // a warm start
    X.col(1) = (1.0 + 1e-6) * exact.col(1);                          // meets the test at once
    Eigen::MatrixXd R;
    const BlockPCGInfo info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 6, 1e-3, &R);
    EXPECT_EQ(info.iters[1], 0);
    ASSERT_EQ(R.rows(), 40);
    ASSERT_EQ(R.cols(), 3);
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        EXPECT_LT((R.col(j) - (B.col(j) - S * X.col(j))).norm(), 1e-12 * (B.col(j).norm() + (S * X.col(j)).norm()));
        const double want = B.col(j).dot(exact.col(j));
        const double plain = B.col(j).dot(X.col(j));
        const double corrected = plain + X.col(j).dot(R.col(j));
        EXPECT_LT(std::abs(corrected - want), 0.1 * std::abs(plain - want) + 1e-300);
    }
}


// Kept work blocks: the same bytes as a solve with its own, and a second solve
// of the same shape writes into the same storage.
TEST(BlockPCG, KeptWorkBlocksGiveTheSameSolvesInTheSameStorage) {
    Eigen::MatrixXd S = fixtures::spd_matrix(20, 41);
    S.diagonal() += Eigen::VectorXd::LinSpaced(20, 0, 8);
    Ops ops(S);
    BlockPCGWork work;
    const double* kept = nullptr;
    for (const int seed : {42, 43}) {
        SCOPED_TRACE(seed);
        const Eigen::MatrixXd B = fixtures::uniform_matrix(20, 3, seed);
        Eigen::MatrixXd own, with_work;
        const BlockPCGInfo a = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, own, 100, 1e-10);
        const BlockPCGInfo b = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, with_work, 100, 1e-10, nullptr, &work);
        EXPECT_EQ(own, with_work);
        EXPECT_EQ(a.iters, b.iters);
        EXPECT_EQ(a.relres, b.relres);
        ASSERT_EQ(work.P.rows(), 20);
        ASSERT_EQ(work.P.cols(), 3);
        if (kept != nullptr) {
            EXPECT_EQ(work.P.data(), kept);
        }
        kept = work.P.data();
    }
}


// Rows kept: the kept rows of X carry the very bytes of a whole solve, the
// others their start, with the same iterations and residuals; the kept range
// cut inside a piece of the vector work and across two pieces (a long
// tridiagonal system).
TEST(BlockPCG, KeptRowsAreThoseOfAWholeSolve) {
    struct Case {
        Eigen::Index n, begin, end;
    };
    for (const Case c : {Case{20, 3, 11}, Case{70000, 30000, 40000}, Case{70000, 0, 5}}) {
        SCOPED_TRACE(c.n);
        const Eigen::Index n = c.n;
        const Eigen::VectorXd diag = Eigen::VectorXd::LinSpaced(n, 2.5, 9.0);
        const BlockOperator A = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
            out = diag.asDiagonal() * V;
            out.topRows(n - 1) -= V.bottomRows(n - 1);
            out.bottomRows(n - 1) -= V.topRows(n - 1);
        };
        const BlockOperator M = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
            out = diag.cwiseInverse().asDiagonal() * V;
        };
        const Eigen::MatrixXd B = fixtures::uniform_matrix(n, 3, 51);
        const Eigen::MatrixXd start = 0.1 * fixtures::uniform_matrix(n, 3, 52);
        Eigen::MatrixXd whole = start, part = start;
        const BlockPCGInfo a = pcg_solve_multi_rhs(A, M, B, whole, 500, 1e-10);
        const BlockPCGInfo b =
            pcg_solve_multi_rhs(A, M, B, part, 500, 1e-10, nullptr, nullptr, BlockPCGRows{c.begin, c.end});
        EXPECT_EQ(a.iters, b.iters);
        EXPECT_EQ(a.relres, b.relres);
        EXPECT_EQ(a.converged, b.converged);
        const Eigen::Index k = c.end - c.begin;
        EXPECT_EQ(Eigen::MatrixXd(part.middleRows(c.begin, k)), Eigen::MatrixXd(whole.middleRows(c.begin, k)));
        EXPECT_EQ(Eigen::MatrixXd(part.topRows(c.begin)), Eigen::MatrixXd(start.topRows(c.begin)));
        EXPECT_EQ(Eigen::MatrixXd(part.bottomRows(n - c.end)), Eigen::MatrixXd(start.bottomRows(n - c.end)));
        Eigen::MatrixXd AX;  // and the whole solve is a solution
        A(whole, AX);
        EXPECT_LT((AX - B).norm(), 1e-9 * B.norm());
    }
}

// An abandoned solve ends at the iteration asked, its columns unconverged.
TEST(BlockPCG, AbandonedSolveEndsUnconverged) {
    Eigen::MatrixXd S = fixtures::spd_matrix(30, 61);
    S.diagonal() += Eigen::VectorXd::LinSpaced(30, 0, 20);
    Ops ops(S);
    const Eigen::MatrixXd B = fixtures::uniform_matrix(30, 2, 62);
    BlockPCGWork work;
    int asked = 0;
    work.abandon = [&asked] { return ++asked > 3; };
    Eigen::MatrixXd X;
    const BlockPCGInfo info = pcg_solve_multi_rhs(ops.block_A(), ops.block_M(), B, X, 100, 1e-12, nullptr, &work);
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(ops.block_calls, 3);
    for (int j = 0; j < 2; ++j) EXPECT_FALSE(info.converged[static_cast<std::size_t>(j)]);
}

// A preconditioner M below A (A - M positive semidefinite): r'A^-1 r <= r'M^-1 r.
// Columns of unit right-hand sides stopped once r'M^-1 r <= energy x_u are
// within sqrt(energy) of their solution in A's norm, relative to e_u'A^-1 e_u,
// and stop sooner the looser the test; the residual returned is B - A X.
// Operators that give their dots stand in for A and M: the same solve (but
// for the dots' rounding), and neither A nor M is applied.
TEST(BlockPCG, OperatorsWithDotsStandInForAAndM) {
    const int n = 60;
    const Eigen::VectorXd d = Eigen::VectorXd::LinSpaced(n, 1.0, 4.0);
    const Eigen::MatrixXd G = fixtures::uniform_matrix(n, n, 71);
    const Eigen::MatrixXd A = Eigen::MatrixXd(d.asDiagonal()) + 0.1 * G * G.transpose();
    const Eigen::MatrixXd B = fixtures::uniform_matrix(n, 4, 72);
    int plain_calls = 0;
    const BlockOperator op = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
        ++plain_calls;
        out = A * V;
    };
    const BlockOperator pre = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
        ++plain_calls;
        out = d.cwiseInverse().asDiagonal() * V;
    };
    Eigen::MatrixXd X_plain;
    const BlockPCGInfo plain = pcg_solve_multi_rhs(op, pre, B, X_plain, 200, 1e-10);
    const int calls_without = plain_calls;
    plain_calls = 0;
    int product_calls = 0, precondition_calls = 0;
    BlockPCGWork work;
    work.product_with_dots = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out, Eigen::VectorXd& dots) {
        ++product_calls;
        out = A * V;
        dots = (V.array() * out.array()).colwise().sum().transpose();
    };
    work.precondition_with_dots = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out, Eigen::VectorXd& dots) {
        ++precondition_calls;
        out = d.cwiseInverse().asDiagonal() * V;
        dots = (V.array() * out.array()).colwise().sum().transpose();
    };
    Eigen::MatrixXd X_fused;
    const BlockPCGInfo fused = pcg_solve_multi_rhs(op, pre, B, X_fused, 200, 1e-10, nullptr, &work);
    EXPECT_EQ(plain_calls, 0);
    EXPECT_EQ(product_calls + precondition_calls, calls_without);
    EXPECT_EQ(fused.iters, plain.iters);
    for (int j = 0; j < 4; ++j) ASSERT_TRUE(fused.converged[static_cast<std::size_t>(j)]);
    EXPECT_LT((X_fused - X_plain).norm(), 1e-9 * X_plain.norm());
    EXPECT_LT((A * X_fused - B).norm(), 1e-9 * B.norm());
    // Dots of the wrong length are a fault of the operator, not a result.
    work.product_with_dots = [&](const Eigen::MatrixXd& V, Eigen::MatrixXd& out, Eigen::VectorXd& dots) {
        out = A * V;
        dots.resize(1);
    };
    Eigen::MatrixXd X;
    EXPECT_THROW(pcg_solve_multi_rhs(op, pre, B, X, 200, 1e-10, nullptr, &work), std::logic_error);
}

TEST(BlockPCG, EnergyTestBoundsEachColumnsErrorInTheNormOfA) {
    // A = D + G G' with M = D: every eigenvalue of M^-1 A is at least 1. G of
    // full rank, and of rank 3 (most eigenvalues exactly 1, as where the
    // preconditioner misses only a low-rank part).
    const int n = 40;
    const Eigen::VectorXd d = Eigen::VectorXd::LinSpaced(n, 1.0, 3.0);
    for (const int rank : {n, 3}) {
        SCOPED_TRACE(rank);
        const Eigen::MatrixXd G = fixtures::uniform_matrix(n, rank, 63);
        const Eigen::MatrixXd A = Eigen::MatrixXd(d.asDiagonal()) + G * G.transpose();
        const Eigen::MatrixXd Ainv = A.inverse();
        const BlockOperator op = [&A](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) { out = A * V; };
        const BlockOperator pre = [&d](const Eigen::MatrixXd& V, Eigen::MatrixXd& out) {
            out = d.cwiseInverse().asDiagonal() * V;
        };
        const std::vector<int> units = {2, 5, 11};
        Eigen::MatrixXd B = Eigen::MatrixXd::Zero(n, 3);
        for (int c = 0; c < 3; ++c) B(units[static_cast<std::size_t>(c)], c) = 1.0;
        int previous = 0;
        for (const double energy : {1e-8, 1e-3}) {
            SCOPED_TRACE(energy);
            Eigen::MatrixXd X, residual;
            BlockPCGWork work;
            // Per column, the iterate and the bound of the last call: a second
            // call at one iterate is the one after the preconditioning.
            std::vector<Eigen::VectorXd> seen(3);
            std::vector<double> seen_bound(3, 0.0);
            int second_calls = 0, below_half = 0;
            work.energy_test = [&](Eigen::Index c, double bound) {
                const int u = units[static_cast<std::size_t>(c)];
                const auto cc = static_cast<std::size_t>(c);
                // Every bound lies above the error in A's norm; the second at
                // an iterate lies below the first and below r'M^-1 r. All
                // measured densely.
                const Eigen::VectorXd error = Ainv.col(u) - X.col(c);
                const Eigen::VectorXd r = B.col(c) - A * X.col(c);
                const double exact = error.dot(A * error), plain = r.dot(d.cwiseInverse().asDiagonal() * r);
                EXPECT_GE(bound, exact * (1.0 - 1e-6) - 1e-24);  // rounding once exact
                if (seen[cc].size() == n && seen[cc] == X.col(c)) {
                    EXPECT_LE(bound, plain * (1.0 + 1e-6));
                    EXPECT_LE(bound, seen_bound[cc]);
                    ++second_calls;
                    if (bound < 0.5 * plain) ++below_half;
                }
                seen[cc] = X.col(c);
                seen_bound[cc] = bound;
                const double x = X(u, c);
                return x > 0.0 && bound <= energy * x;
            };
            // A residual test that never passes: only the energy test ends a column.
            const BlockPCGInfo info = pcg_solve_multi_rhs(op, pre, B, X, 200, 1e-300, &residual, &work);
            EXPECT_GT(second_calls, 0);
            EXPECT_GT(below_half, 0);  // the carried bound does tighten r'M^-1 r
            int iterations = 0;
            for (int c = 0; c < 3; ++c) {
                const int u = units[static_cast<std::size_t>(c)];
                ASSERT_TRUE(info.converged[static_cast<std::size_t>(c)]);
                const Eigen::VectorXd error = Ainv.col(u) - X.col(c);
                EXPECT_LE(error.dot(A * error), energy * Ainv(u, u));
                // Not run on to the end (at rank 3 the end comes in 4 steps).
                if (rank == n) {
                    EXPECT_GT(error.dot(A * error), 1e-6 * energy * Ainv(u, u));
                }
                iterations += info.iters[static_cast<std::size_t>(c)];
            }
            EXPECT_LT((residual - (B - A * X)).norm(), 1e-10);
            if (previous > 0) {
                EXPECT_LT(iterations, previous);
            }
            previous = iterations;
        }
    }
}

}  // namespace

}  // namespace quennix
