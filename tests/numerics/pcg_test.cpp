/*
 * Runs the preconditioned conjugate gradient solver on small operators with known solutions and
 * checks the reported iters, relres and converged along with the iterate left in x. Operators are
 * callables that write their product into an output vector; the counting ones also pin how often
 * the solver applies them. x carries the start in and the result out, so a test sets it again
 * before reusing it. The last test compares the two fixed forms with the general solver, whose
 * iteration count they report differently.
 */
#include "numerics/pcg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dense_fixtures.h"

namespace quennix {

namespace {

using Counted = fixtures::CountingOperator;

Counted identity(Eigen::Index n) { return Counted{Eigen::MatrixXd::Identity(n, n)}; }

TEST(PCG, IdentityConvergesInOneStep) {
    Counted A = identity(5), M = identity(5);
    const Eigen::VectorXd b = fixtures::uniform_matrix(5, 1, 1).col(0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(5);
    const PCGInfo info = pcg_solve(A.op(), M.op(), b, x, 50, 1e-8);
    EXPECT_EQ(info.iters, 1);
    // From x = 0 the residual is b and the step length is r'r / r'r = 1, so x becomes b without
    // rounding and exact comparisons hold.
    EXPECT_EQ(info.relres, 0.0);
    EXPECT_TRUE(info.converged);
    EXPECT_EQ(x, b);
    EXPECT_EQ(A.calls, 2);  // the start and one iteration
    EXPECT_EQ(M.calls, 1);  // not in the iteration that met the test
}

TEST(PCG, DiagonalWithDistinctEigenvaluesSolvesWithinThatManySteps) {
    // Eigenvalues 1, 2, 3, 4 repeated over 12 entries: CG needs at most 4 steps.
    Eigen::VectorXd d(12);
    for (int i = 0; i < 12; ++i) d[i] = 1 + i % 4;
    Counted A{d.asDiagonal().toDenseMatrix()}, M = identity(12);
    const Eigen::VectorXd b = fixtures::uniform_matrix(12, 1, 2).col(0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(12);
    const PCGInfo info = pcg_solve(A.op(), M.op(), b, x, 100, 1e-10);
    EXPECT_TRUE(info.converged);
    EXPECT_LE(info.iters, 4);
    // The smallest eigenvalue is 1, so apart from rounding the error norm cannot exceed the
    // residual norm, and the tight tolerance carries over to x.
    EXPECT_LT((x - b.cwiseQuotient(d)).norm(), 1e-9);
}

TEST(PCG, JacobiPreconditionedSpdMatchesDenseSolve) {
    Eigen::MatrixXd S = fixtures::spd_matrix(30, 3);
    S.diagonal() += Eigen::VectorXd::LinSpaced(30, 1, 30);  // uneven scale, where Jacobi helps
    const Eigen::VectorXd dinv = S.diagonal().cwiseInverse();
    Counted A{S};
    // The lambda holds dinv by reference, so dinv must outlive every solve that uses M.
    const VectorOperator M = [&](const Eigen::VectorXd& r, Eigen::VectorXd& z) { z = dinv.cwiseProduct(r); };
    const Eigen::VectorXd b = fixtures::uniform_matrix(30, 1, 4).col(0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(30);
    const PCGInfo info = pcg_solve(A.op(), M, b, x, 200, 1e-12);
    ASSERT_TRUE(info.converged);
    EXPECT_LT(info.relres, 1e-12);
    EXPECT_LT((x - S.ldlt().solve(b)).norm(), 1e-10);
    // The reported residual is that of the returned iterate.
    EXPECT_NEAR((b - S * x).norm() / b.norm(), info.relres, 1e-12);
    // One product forms the starting residual and each iteration adds one more.
    EXPECT_EQ(A.calls, info.iters + 1);
}

TEST(PCG, StartAndLimitCases) {
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(4, 1, 4);
    struct Case {
        const char* name;
        Eigen::VectorXd b, x0;
        int maxit;
        double tol;
        PCGInfo want;
        int a_calls, m_calls;
        bool x_unchanged;
    };
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(4);
    // A is applied once for the starting residual, and M only after that start has failed the
    // convergence test, hence 1 and 0 calls when the start already solves the system. With maxit 0
    // the first direction is still prepared, so M is called once. With tol 0 there are 1 + 3 calls
    // of each; the first step already brings the residual to 0, and the next two must keep relres
    // at 0 instead of producing 0/0.
    const Case cases[] = {
        {"b = 0 from zero", zero, zero, 10, 1e-6, {0, 0.0, true}, 1, 0, true},
        {"start is the solution", b, b, 10, 1e-6, {0, 0.0, true}, 1, 0, true},
        {"maxit 0", b, zero, 0, 1e-6, {0, 1.0, false}, 1, 1, true},
        {"maxit negative", b, zero, -3, 1e-6, {0, 1.0, false}, 1, 1, true},
        // relres at the start is exactly 1: equal to tol is not converged.
        {"relres equal to tol", b, zero, 10, 1.0, {1, 0.0, true}, 2, 1, false},
        // tol <= 0 can never be met.
        {"tol zero", b, zero, 3, 0.0, {3, 0.0, false}, 4, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted A = identity(4), M = identity(4);
        Eigen::VectorXd x = c.x0;
        const PCGInfo info = pcg_solve(A.op(), M.op(), c.b, x, c.maxit, c.tol);
        EXPECT_EQ(info.iters, c.want.iters);
        EXPECT_EQ(info.relres, c.want.relres);
        EXPECT_EQ(info.converged, c.want.converged);
        EXPECT_EQ(A.calls, c.a_calls);
        EXPECT_EQ(M.calls, c.m_calls);
        if (c.x_unchanged) {
            EXPECT_EQ(x, c.x0);
        }
    }

    // n = 0: bnorm is the floor, relres 0.
    Counted A0 = identity(0), M0 = identity(0);
    Eigen::VectorXd x0(0);
    const PCGInfo e = pcg_solve(A0.op(), M0.op(), Eigen::VectorXd(0), x0, 5, 1e-6);
    EXPECT_EQ(e.iters, 0);
    EXPECT_EQ(e.relres, 0.0);
    EXPECT_TRUE(e.converged);
}

TEST(PCG, IndefiniteOperatorRunsOnAndNaNNeverConverges) {
    // With A = -I the plain step length is r'r / p'Ap = 3 / -3 = -1, which would land on the
    // solution x = -b at once. The five iterations without convergence expected below rule that
    // step out.
    Counted A{-Eigen::MatrixXd::Identity(3, 3)}, M = identity(3);
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(3);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    const PCGInfo info = pcg_solve(A.op(), M.op(), b, x, 5, 1e-8);
    EXPECT_FALSE(info.converged);
    EXPECT_EQ(info.iters, 5);

    const VectorOperator nan_op = [](const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        out = Eigen::VectorXd::Constant(v.size(), std::numeric_limits<double>::quiet_NaN());
    };
    // The run above has moved x, so it goes back to zero for a known start.
    x.setZero();
    const PCGInfo n = pcg_solve(nan_op, M.op(), b, x, 5, 1e-8);
    EXPECT_FALSE(n.converged);
    EXPECT_TRUE(std::isnan(n.relres));
    // NaN tolerance: nothing is ever below it.
    Counted I = identity(3);
    x.setZero();
    EXPECT_FALSE(pcg_solve(I.op(), M.op(), b, x, 5, std::nan("")).converged);
}

TEST(PCG, BadSizesAreProgrammingErrors) {
    Counted A = identity(3), M = identity(3);
    Eigen::VectorXd x(2);
    EXPECT_THROW(pcg_solve(A.op(), M.op(), Eigen::VectorXd::Ones(3), x, 5, 1e-6), std::invalid_argument);
    const VectorOperator short_op = [](const Eigen::VectorXd&, Eigen::VectorXd& out) { out.resize(1); };
    // x gets its proper length back, so that the throw below comes from the operator's short
    // output and not from x.
    x = Eigen::VectorXd::Zero(3);
    // std::invalid_argument derives from std::logic_error, so this check accepts either type,
    // while the one above accepts only the narrower one.
    EXPECT_THROW(pcg_solve(short_op, M.op(), Eigen::VectorXd::Ones(3), x, 5, 1e-6), std::logic_error);
}

TEST(PCGFixedForms, CountTheLimitAsMaxitPlusOne) {
    // Condition number 1e8 over 400 distinct eigenvalues: 200 plain CG steps fall short of 1e-6.
    const int n = 400;
    Eigen::VectorXd d(n);
    // The exponents run evenly from 0 at i = 0 to 8 at i = 399, so d goes from 1 to 1e8.
    for (int i = 0; i < n; ++i) d[i] = std::pow(10.0, 8.0 * i / (n - 1));
    const VectorOperator A = [&](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = d.cwiseProduct(v); };
    const VectorOperator I = [](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = v; };
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(n);

    Eigen::VectorXd x_plain = Eigen::VectorXd::Zero(n), x_ebv = Eigen::VectorXd::Zero(n);
    const PCGInfo plain = pcg_solve(A, I, b, x_plain, 200, 1e-6);
    const PCGInfo ebv = pcg_solve_ebv_form(A, I, b, x_ebv);
    ASSERT_FALSE(plain.converged);
    EXPECT_EQ(plain.iters, 200);
    // A fixed form that runs out of steps reports its limit plus one, 201 for 200 steps. The
    // residual and the iterate below must still equal those of pcg_solve bit for bit, so only the
    // count differs.
    EXPECT_EQ(ebv.iters, 201);
    EXPECT_FALSE(ebv.converged);
    EXPECT_EQ(ebv.relres, plain.relres);
    EXPECT_EQ(x_ebv, x_plain);

    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    const PCGInfo reml = pcg_solve_reml_form(A, I, b, x, 50);
    EXPECT_EQ(reml.iters, 51);
    x.setZero();
    const PCGInfo none = pcg_solve_reml_form(A, I, b, x, 0);
    // No step is taken, yet the count is 0 + 1. x is still zero, so the residual is b and relres
    // is exactly 1.
    EXPECT_EQ(none.iters, 1);
    EXPECT_EQ(none.relres, 1.0);
    EXPECT_FALSE(none.converged);
    EXPECT_EQ(x, Eigen::VectorXd::Zero(n));

    // A solve that converges counts like pcg_solve; tolerances 1e-6 and 1e-5 are fixed.
    x.setZero();
    const PCGInfo easy = pcg_solve_ebv_form(I, I, b, x);
    EXPECT_EQ(easy.iters, 1);
    EXPECT_TRUE(easy.converged);
    const Eigen::VectorXd d2 = Eigen::VectorXd::LinSpaced(n, 1.0, 2.0);
    const VectorOperator A2 = [&](const Eigen::VectorXd& v, Eigen::VectorXd& out) { out = d2.cwiseProduct(v); };
    // Each solve gets its own zero start; sharing one vector would let the second begin at the
    // first one's answer and spoil the comparison of counts.
    Eigen::VectorXd xa = Eigen::VectorXd::Zero(n), xb = Eigen::VectorXd::Zero(n);
    const PCGInfo r1 = pcg_solve_reml_form(A2, I, b, xa, 200);
    const PCGInfo r2 = pcg_solve(A2, I, b, xb, 200, 1e-5);
    EXPECT_TRUE(r1.converged);
    EXPECT_EQ(r1.iters, r2.iters);
    EXPECT_LT(r1.relres, 1e-5);
}

}  // namespace

}  // namespace quennix
