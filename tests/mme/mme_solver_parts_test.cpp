// The small parts of the sparse MME engine: sparse products and the safe Jacobi
// diagonal, the two solvers, the backend rule, reliabilities, the AI step and
// floors, standard errors from the AI, and the fixed-effect table helpers.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "core/run_log.h"
#include "mme/beta_anova.h"
#include "mme/c_solver.h"
#include "mme/mean_diag_a.h"
#include "mme/mme_uni_step.h"
#include "mme/sparse_inverse_solver.h"
#include "mme/unit_solves.h"
#include "mme_fixture.h"

namespace quennix {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// With reference and epsilon both 0, sparseView drops exact zeros and nothing else. A NaN compares
// false and stays stored, which the pivot test below depends on. Both triangles are kept.
SpMat sparse(const Eigen::MatrixXd& dense) {
    SpMat s = dense.sparseView(0.0, 0.0);
    s.makeCompressed();
    return s;
}

TEST(SparseProducts, SafeDiagonalFloorsUnsafeEntries) {
    struct Case {
        Eigen::VectorXd in, out;
    };
    // In the first case the positive entries 4 and 1e-20 average 2, so the floor is 1e-8 * 2 =
    // 2e-8 and replaces 0, -2 and 1e-20 alike. With no positive entry to average, the floor is
    // 1e-8 itself.
    const Case cases[] = {
        {(Eigen::VectorXd(4) << 4, 0, -2, 1e-20).finished(), (Eigen::VectorXd(4) << 4, 2e-8, 2e-8, 2e-8).finished()},
        {(Eigen::VectorXd(2) << 1e-6, 1e-6).finished(), (Eigen::VectorXd(2) << 1e-6, 1e-6).finished()},
        {(Eigen::VectorXd(3) << 0, -1, 0).finished(), Eigen::VectorXd::Constant(3, 1e-8)},
    };
    // isApprox is relative to the norm of the whole vector: about 4e-12 in the first case, still
    // far below the 2e-8 floors it has to tell apart.
    for (const Case& c : cases) EXPECT_TRUE(make_safe_preconditioner_diag(c.in).isApprox(c.out, 1e-12)) << c.in.transpose();
    // Mean of positives 1e-6 gives the floor 1e-12, not 1e-14.
    EXPECT_EQ(make_safe_preconditioner_diag((Eigen::VectorXd(2) << 1e-6, 1e-13).finished())(1), 1e-12);
    // A NaN is passed through instead of being floored, so a broken diagonal stays visible to the
    // caller, and it must not stop the call.
    const Eigen::VectorXd with_nan = make_safe_preconditioner_diag((Eigen::VectorXd(2) << NaN, 1.0).finished());
    EXPECT_TRUE(std::isnan(with_nan(0)));
}

TEST(SparseProducts, ProductsEqualDenseAndDoNotDependOnThreads) {
    const testmme::Model m = testmme::make_model(60);
    const Eigen::MatrixXd dense = Eigen::MatrixXd(m.Ainv);
    Eigen::VectorXd x(60);
    for (int i = 0; i < 60; ++i) x(i) = std::sin(1.0 + i);
    Eigen::VectorXd y, yf, ys1, ys4;
    sparse_matvec_mixed_precision(m.Ainv, nullptr, x, y);
    EXPECT_LT((y - dense * x).norm(), 1e-12 * y.norm());
    const SpMatF f = to_float32(m.Ainv);
    // The double matrix is empty here, so the result can come from nothing but the float copy.
    // That is why the bound loosens from 1e-12 to 1e-6, about single precision.
    sparse_matvec_mixed_precision(SpMat(), &f, x, yf);
    EXPECT_LT((yf - dense * x).norm(), 1e-6 * y.norm());
    symmetric_sparse_matvec(m.Ainv, nullptr, x, ys1);
    EXPECT_LT((ys1 - dense * x).norm(), 1e-12 * y.norm());
    EXPECT_EQ(sparse_diag_vector(m.Ainv), Eigen::VectorXd(dense.diagonal()));

    // A long product runs on the threads; its entries are summed the same way.
    const int n = 50000;
    // Each off-diagonal pair gets one value, computed from the same i, so the matrix stays
    // symmetric. The values are not exact in binary, so a different order of summation could show
    // up in the last bits.
    std::vector<Eigen::Triplet<double, int>> t;
    for (int i = 0; i < n; ++i) {
        t.emplace_back(i, i, 2.5 + (i % 7));
        if (i + 3 < n) {
            t.emplace_back(i, i + 3, -0.3 - 0.01 * (i % 5));
            t.emplace_back(i + 3, i, -0.3 - 0.01 * (i % 5));
        }
    }
    SpMat big(n, n);
    big.setFromTriplets(t.begin(), t.end());
    Eigen::VectorXd xb = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
    // The thread count is global to the process and is put back after the two products, so later
    // tests run with the setting they started with.
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    symmetric_sparse_matvec(big, nullptr, xb, ys1);
    omp_set_num_threads(4);
    symmetric_sparse_matvec(big, nullptr, xb, ys4);
    omp_set_num_threads(before);
    // Exact equality, not a tolerance: the product must give the same bits on one thread and on
    // four.
    EXPECT_EQ(ys1, ys4);
}

TEST(SparseProducts, RowDotAndQuadraticForm) {
    // Row 0 is (1, 0, 2), so the dot product is 1*1 + 2*(-1) = -1 and the 5 never enters. The
    // quadratic form is 2 + 2*(1*2*0.5) + 4*4 = 20. Row 1 has no stored entries and must give
    // exactly 0.
    Eigen::MatrixXd Xd(2, 3);
    Xd << 1, 0, 2, 0, 0, 0;
    const SpMatRow X = Xd.sparseView(0.0, 0.0);
    const Eigen::Vector3d x(1, 5, -1);
    Eigen::Matrix3d B;
    B << 2, 1, 0.5, 1, 3, 0, 0.5, 0, 4;
    EXPECT_DOUBLE_EQ(sparse_row_dense_dot(X, 0, x), -1.0);
    EXPECT_DOUBLE_EQ(sparse_row_dense_quad(X, 0, B), Xd.row(0).dot(B * Xd.row(0).transpose()));
    EXPECT_EQ(sparse_row_dense_dot(X, 1, x), 0.0);
    EXPECT_EQ(sparse_row_dense_quad(X, 1, B), 0.0);
}

// An n x n matrix with `stored` entries filled column by column.
SpMat with_stored(int n, std::int64_t stored) {
    // The compressed arrays are written directly, so millions of entries need no triplet list.
    // `stored` must not exceed n * n, or the loop runs out of cells before the reserved entries
    // are filled.
    SpMat A(n, n);
    A.resizeNonZeros(stored);
    std::int64_t k = 0;
    for (int j = 0; j < n; ++j) {
        // A column's start is recorded before it is filled. Once k reaches `stored`, the remaining
        // columns all start at k and are therefore empty.
        A.outerIndexPtr()[j] = static_cast<int>(k);
        for (int i = 0; i < n && k < stored; ++i, ++k) {
            A.innerIndexPtr()[k] = i;
            A.valuePtr()[k] = 0.0;
        }
    }
    A.outerIndexPtr()[n] = static_cast<int>(k);
    return A;
}

TEST(MMESolvers, BackendRuleBySize) {
    struct Case {
        int rows;
        std::int64_t stored;
        bool repeated, two_trait;
        MMESolverBackend expected;
    };
    // The pairs sit on the boundaries: 100000 rows against 99999, and 5000000 stored entries
    // against 4999999. 2237 is the smallest order that can hold that many, as 2237^2 = 5004169 and
    // 2236^2 = 4999696. At 30000 rows the repeated flag alone changes the answer.
    const Case cases[] = {{100000, 0, false, false, MME_BACKEND_PCG},   {99999, 0, false, false, MME_BACKEND_LDLT},
                          {30000, 0, true, false, MME_BACKEND_PCG},     {30000, 0, false, false, MME_BACKEND_LDLT},
                          {50000, 0, false, true, MME_BACKEND_PCG},     {2237, 5000000, false, false, MME_BACKEND_PCG},
                          {2237, 4999999, false, false, MME_BACKEND_LDLT}};
    for (const Case& c : cases)
        EXPECT_EQ(resolve_mme_solver_backend(true, MME_BACKEND_LDLT, with_stored(c.rows, c.stored), c.repeated,
                                             c.two_trait),
                  c.expected)
            << c.rows << " rows, " << c.stored << " stored";
    // With the first argument false the backend passed in is returned unchanged, although 200000
    // rows would otherwise select PCG.
    EXPECT_EQ(resolve_mme_solver_backend(false, MME_BACKEND_LDLT, SpMat(200000, 200000), true, true), MME_BACKEND_LDLT);
}

TEST(MMESolvers, LdltRejectsPivotsThatAreNotFinitePositive) {
    const Eigen::Matrix2d spd = (Eigen::Matrix2d() << 4, 1, 1, 3).finished();
    CSolver C;
    ASSERT_TRUE(C.factorize(sparse(spd)));
    const double logdet = C.logdet;
    EXPECT_NEAR(logdet, std::log(spd.determinant()), 1e-12);
    // The first matrix does have an LDL' factorisation, with pivots 1 and 1 - 2*2 = -3, so it has
    // to be refused by the sign of a pivot. The second carries its NaN into the first pivot.
    for (const Eigen::Matrix2d& bad : {(Eigen::Matrix2d() << 1, 2, 2, 1).finished(),
                                       (Eigen::Matrix2d() << NaN, 0.5, 0.5, 1).finished()}) {
        EXPECT_FALSE(C.factorize(sparse(bad)));
        EXPECT_FALSE(C.ok);
        // A failed factorisation leaves the previous log-determinant in place, so callers must
        // check the return value or `ok` before they read logdet.
        EXPECT_EQ(C.logdet, logdet);
        Eigen::VectorXd x;
        EXPECT_FALSE(C.solve(Eigen::Vector2d(1, 1), x));
    }
}

TEST(MMESolvers, AFactorTooLargeForItsIndicesIsANamedFailure) {
    // A sparse random graph fills in almost completely: 250,000 equations with
    // four off-diagonal entries a row give a factor of about 2e9 entries, beyond
    // CHOLMOD's 32-bit indices; the symbolic analysis says so without
    // allocating it.
    const int n = 250000;
    // The fixed seed makes the graph, and so its fill-in, the same in each run.
    std::mt19937_64 gen(1);
    std::vector<Eigen::Triplet<double, int>> entries;
    for (int i = 0; i < n; ++i) {
        entries.emplace_back(i, i, 10.0);
        for (int k = 0; k < 2; ++k) {
            const int j = static_cast<int>(gen() % n);
            // Skipping self-links keeps the diagonal at 10 against roughly four entries of -0.1 a
            // row. The matrix is strongly diagonally dominant, so the failure comes from the
            // factor's size and not from a bad pivot.
            if (j == i) continue;
            entries.emplace_back(i, j, -0.1);
            entries.emplace_back(j, i, -0.1);
        }
    }
    SpMat big(n, n);
    big.setFromTriplets(entries.begin(), entries.end());
    big.makeCompressed();
    CSolver C;
    EXPECT_FALSE(C.factorize(big));
    EXPECT_FALSE(C.ok);
    const std::string message = factor_too_large_message(C);
    EXPECT_NE(message.find("too large for its 32-bit indices"), std::string::npos) << message;
    EXPECT_NE(message.find("GiB"), std::string::npos) << message;
    EXPECT_NE(message.find("use --mme-solver pcg"), std::string::npos) << message;
    // A factorisation that fails for another reason says nothing of sizes.
    ASSERT_FALSE(C.factorize(sparse((Eigen::Matrix2d() << 1, 2, 2, 1).finished())));
    EXPECT_EQ(factor_too_large_message(C), "");
}

TEST(MMESolvers, PcgMatchesLdltAndRefusesWrongLengths) {
    const testmme::Model m = testmme::make_model(60);
    CSolver ldlt, pcg;
    pcg.backend = MME_BACKEND_PCG;
    // Double precision is needed for the 1e-10 tolerance and for the 1e-8 agreement with LDLT
    // below; single precision carries about seven digits.
    pcg.use_float32 = 0;
    pcg.pcg_tol = 1e-10;
    pcg.slq_probes = 64;
    ASSERT_TRUE(ldlt.factorize(m.Ainv));
    ASSERT_TRUE(pcg.factorize(m.Ainv));
    // The stochastic log-determinant is near the exact one and repeats exactly.
    EXPECT_NEAR(pcg.logdet, ldlt.logdet, 0.05 * std::abs(ldlt.logdet) + 0.5);
    const double first = pcg.logdet;
    // Factorising again on the same object must not carry on from an advanced random state, or the
    // second log-determinant would differ.
    ASSERT_TRUE(pcg.factorize(m.Ainv));
    EXPECT_EQ(pcg.logdet, first);

    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(60, 3);
    B(0, 0) = 1, B(10, 1) = 2, B(59, 2) = -1;
    Eigen::MatrixXd X1, X2;
    ASSERT_TRUE(ldlt.solve(B, X1));
    ASSERT_TRUE(pcg.solve(B, X2));
    EXPECT_LT((X1 - X2).norm(), 1e-8 * X1.norm());

    Eigen::VectorXd x;
    // The iteration count is saved to show that a right-hand side of 61 entries for 60 equations
    // is refused before any iteration is run or recorded.
    const int iters = pcg.last_iters;
    EXPECT_FALSE(pcg.solve(Eigen::VectorXd::Ones(61), x));
    EXPECT_EQ(pcg.last_iters, iters);

    // Unit-column solves give the columns of the inverse.
    Eigen::MatrixXd cols;
    // Columns come back in the order requested, so column 1 of the result belongs to index 7. The
    // factorised matrix is Ainv, hence the comparison with A.
    ASSERT_TRUE(solve_selected_unit_columns(ldlt, 60, {3, 7}, cols));
    EXPECT_LT((cols.col(1) - m.A.col(7)).norm(), 1e-10);
    EXPECT_FALSE(solve_selected_unit_columns(ldlt, 60, {3, -1}, cols));
    EXPECT_EQ(cols.cols(), 2);

    // An unconverged solve is accepted only within max(1e-4, 10 tol).
    EXPECT_EQ(csolver_accept_bound(1e-6), 1e-4);
    // At 1e-4 the factor of ten takes over: 10 * 1e-4 = 1e-3. The values for the relationship
    // solver fit a wider rule, max(3e-4, 25 tol): 25 * 1e-6 stays under 3e-4, while 25 * 1e-4 =
    // 2.5e-3.
    EXPECT_EQ(csolver_accept_bound(1e-4), 1e-3);
    EXPECT_EQ(ainv_accept_bound(1e-6), 3e-4);
    EXPECT_DOUBLE_EQ(ainv_accept_bound(1e-4), 2.5e-3);
    CSolver capped;
    capped.backend = MME_BACKEND_PCG;
    capped.use_float32 = 0;
    // A single iteration leaves the residual above the acceptance bound. factorize must still
    // succeed, since the cap is meant to show up in solve.
    capped.pcg_maxit = 1;
    ASSERT_TRUE(capped.factorize(m.Ainv));
    Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(60, 1, 2);
    x.resize(0);
    EXPECT_FALSE(capped.solve(rhs, x));
    EXPECT_FALSE(capped.last_converged);
    EXPECT_GT(capped.last_relres, 1e-4);
}

TEST(MMESolvers, RelationshipSolverAppliesAOnBothBackends) {
    const testmme::Model m = testmme::make_model(60);
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(60, -1, 1);
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        SparseInverseSolver A;
        A.backend = backend;
        A.use_float32 = 0;
        A.pcg_tol = 1e-10;
        ASSERT_TRUE(A.factorize(m.Ainv));
        Eigen::VectorXd x;
        ASSERT_TRUE(A.solve(b, x));
        // The solver is given Ainv, so solving with it multiplies by A without A ever being
        // formed.
        EXPECT_LT((x - m.A * b).norm(), 1e-8 * x.norm());
    }
    SparseInverseSolver empty;
    EXPECT_FALSE(empty.factorize(SpMat()));
}

TEST(MMEReliability, DiagonalOfTheInverseGivesPevAndReliability) {
    // C = Ainv / sa2 alone: PEV = sa2 A_ii, reliability 1 - A_ii, over 130 animals (blocks of 64, 64, 2).
    const testmme::Model m = testmme::make_model(130, 20);
    const double sa2 = 2.0;
    CSolver C;
    ASSERT_TRUE(C.factorize(m.Ainv / sa2));
    Logger log((std::filesystem::temp_directory_path() / "quennix_mme_reliability_test.log").string());
    const ReliabilityStats stats = computeMMEUnivariateReliability(C, 0, 130, sa2, log);
    ASSERT_TRUE(stats.valid);
    for (int i = 0; i < 130; ++i) {
        EXPECT_NEAR(stats.pev(i), sa2 * m.A(i, i), 1e-10);
        // Reliability is 1 - PEV / sa2, clamped at zero: an inbred animal with A_ii = 1.25 would
        // otherwise get -0.25.
        EXPECT_NEAR(stats.reliability(i), std::max(0.0, 1.0 - m.A(i, i)), 1e-10);
    }
    // A zero sa2 leaves that ratio undefined, so the result is marked invalid.
    EXPECT_FALSE(computeMMEUnivariateReliability(C, 0, 130, 0.0, log).valid);
    // The animal block must be the trailing block of C.
    EXPECT_FALSE(computeMMEUnivariateReliability(C, 0, 100, sa2, log).valid);
}

TEST(MMEMeanDiagonal, HutchinsonEstimateOfScaledIdentities) {
    SpMat I(50, 50);
    I.setIdentity();
    // For the identity, a probe z of +1 and -1 entries gives z'z / n = 1 whatever the signs, so
    // the estimate is exact. For 2I the inverse is I/2 and the mean diagonal 0.5.
    EXPECT_EQ(estimate_mean_diag_A_hutch(I, 30, MEAN_DIAG_A_SEED, 600, 1e-6).value, 1.0);
    const MeanDiagAEstimate half = estimate_mean_diag_A_hutch(2.0 * I, 30, MEAN_DIAG_A_SEED, 600, 1e-6);
    EXPECT_TRUE(half.estimated);
    EXPECT_DOUBLE_EQ(half.value, 0.5);
    EXPECT_FALSE(estimate_mean_diag_A_hutch(SpMat(), 30, 1, 600, 1e-6).estimated);
    EXPECT_FALSE(estimate_mean_diag_A_hutch(I, 0, 1, 600, 1e-6).estimated);
}

TEST(MMESteps, DeltaFloorsAndFeasibleFraction) {
    Eigen::VectorXd delta;
    // A zero AI can be solved because a ridge of 1e-10 is added to its diagonal: 1e-10 / 1e-10 = 1
    // and -2e-10 / 1e-10 = -2. For the next AI the ridge is 1e-5, which is 1e-8 of its trace of
    // 1000.
    ASSERT_TRUE(solve_delta(Eigen::MatrixXd::Zero(2, 2), Eigen::Vector2d(1e-10, -2e-10), delta));
    EXPECT_TRUE(delta.isApprox(Eigen::Vector2d(1, -2), 1e-12));
    const Eigen::Matrix2d AI = (Eigen::Matrix2d() << 600, 0, 0, 400).finished();
    ASSERT_TRUE(solve_delta(AI, Eigen::Vector2d(1, 1), delta));
    EXPECT_DOUBLE_EQ(delta(0), 1.0 / (600 + 1e-5));

    // The floors scale with the phenotypic variance 2: 1e-7 * 2 for sa2 and 1e-6 * 2 for se2. With
    // a variance of zero they stay positive, at 1e-19 for sa2.
    Params1 p = enforce_pd_params1(Params1{-1.0, 0.0, false}, 2.0);
    EXPECT_DOUBLE_EQ(p.sa2, 2e-7);
    EXPECT_DOUBLE_EQ(p.se2, 2e-6);
    EXPECT_TRUE(p.ok);
    p = enforce_pd_params1(Params1{0.0, 0.0, false}, 0.0);
    EXPECT_DOUBLE_EQ(p.sa2, 1e-19);

    // sa2 falls from 1 at rate 2 and meets its floor 1e-7 at the fraction (1 - 1e-7) / 2. Taking
    // 95% of that leaves sa2 near 0.05. Rising parameters allow the full step, and one already on
    // its floor and heading down allows none.
    EXPECT_DOUBLE_EQ(params1_feasible_step_scale(Params1{1.0, 1.0, true}, Eigen::Vector2d(-2, 0), 1.0),
                     0.95 * (1.0 - 1e-7) / 2.0);
    EXPECT_EQ(params1_feasible_step_scale(Params1{1.0, 1.0, true}, Eigen::Vector2d(3, 0.5), 1.0), 1.0);
    EXPECT_EQ(params1_feasible_step_scale(Params1{1e-7, 1.0, true}, Eigen::Vector2d(-1, 0), 1.0), 0.0);
}

TEST(MMESteps, StandardErrorsFromTheAI) {
    const Params1 p{0.5, 1.5, true};
    // The off-diagonals 10 and 12 differ on purpose: the AI is symmetrised to their mean, 11,
    // before it is inverted.
    const Eigen::Matrix2d AI = (Eigen::Matrix2d() << 40, 10, 12, 90).finished();
    const SEPack1 se = compute_SE_from_AI_uni(AI, p, false);
    ASSERT_TRUE(se.ok);
    EXPECT_EQ(se.method, "AI inverse");
    Eigen::Matrix2d sym = AI;
    sym(0, 1) = sym(1, 0) = 11;
    const Eigen::Matrix2d cov = sym.inverse();
    EXPECT_NEAR(se.se(0), std::sqrt(cov(0, 0)), 1e-12);
    // Gradient of h2 = sa2 / (sa2 + se2), which is (se2, -sa2) over the squared sum. Here the sum
    // is 2, giving (0.375, -0.125).
    const Eigen::Vector2d g(p.se2 / 4.0, -p.sa2 / 4.0);
    EXPECT_NEAR(se.se_h2, std::sqrt(g.dot(cov * g)), 1e-10);

    // The determinant is 4*1 - 2*2 = 0, with eigenvalues 0 and 5. The plain inverse must fail, and
    // the last argument permits the fallback that lifts the zero eigenvalue.
    const Eigen::Matrix2d singular = (Eigen::Matrix2d() << 4, 2, 2, 1).finished();
    EXPECT_FALSE(compute_SE_from_AI_uni(singular, p, false).ok);
    const SEPack1 eig = compute_SE_from_AI_uni(singular, p, true);
    ASSERT_TRUE(eig.ok);
    EXPECT_TRUE(eig.regularized);
    EXPECT_EQ(eig.method, "regularized AI inverse (eigenvalue floor)");

    SEPack1 out;
    // A negative variance on the diagonal has no square root, so the covariance is rejected and
    // `ok` stays false.
    EXPECT_FALSE(fill_SEPack1_from_cov((Eigen::Matrix2d() << -1, 0, 0, 1).finished(), p, out));
    EXPECT_FALSE(out.ok);
}

TEST(MMEFixedEffects, FactorNamesAndChiSquareTail) {
    // A number after F or Q selects the covariate, counted from 1, so F0 and a bare F are returned
    // as they are. Other names lose the level after the underscore. A trait prefix is kept except
    // on an intercept, and a number too large for an int saturates at 2147483647.
    const std::pair<const char*, const char*> names[] = {
        {"Intercept", ""},      {"F1_A", "Covar_1"},         {"Q2", "QCovar_2"}, {"herd_3", "herd"},
        {"F0", "F0"},           {"F", "F"},                  {"T1:Intercept", ""}, {"T2:herd_B", "T2:herd"},
        {"F99999999999999999999x", "Covar_2147483647"}};
    for (const auto& [name, factor] : names) EXPECT_EQ(mme_anova_factor_name(name), factor) << name;
    // Two degrees of freedom: Q(1, x) = exp(-x); one: erfc(sqrt(x)).
    for (double x : {0.1, 0.5, 2.0, 7.5, 40.0}) {
        // The chi-square upper tail with k degrees of freedom at value v is Q(k/2, v/2), so first
        // arguments 1.0 and 0.5 stand for two degrees and one.
        EXPECT_NEAR(regularized_upper_gamma(1.0, x), std::exp(-x), 1e-13 * (1 + std::exp(-x))) << x;
        EXPECT_NEAR(regularized_upper_gamma(0.5, x), std::erfc(std::sqrt(x)), 1e-12) << x;
    }
    EXPECT_EQ(regularized_upper_gamma(1.0, 0.0), 1.0);
    EXPECT_TRUE(std::isnan(regularized_upper_gamma(1.0, -1.0)));
}

}  // namespace
}  // namespace quennix
