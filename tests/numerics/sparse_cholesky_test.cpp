#include "numerics/sparse_cholesky.h"

#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quennix {

namespace {

using Matrix = SparseCholesky::Matrix;

// A 2-D grid Laplacian shifted to be positive definite, with one dense row and
// column (like a covariate touching every record): big enough for supernodes.
Eigen::MatrixXd grid_with_dense_row(int side) {
    const int n = side * side + 1;
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const int k = i * side + j;
            A(k, k) = 4.5 + 0.01 * k;
            if (i + 1 < side) A(k, k + side) = A(k + side, k) = -1.0;
            if (j + 1 < side) A(k, k + 1) = A(k + 1, k) = -1.0;
            A(k, n - 1) = A(n - 1, k) = 0.05 * std::sin(k + 1.0);
        }
    A(n - 1, n - 1) = 30.0;
    return A;
}

TEST(SparseCholesky, MatchesDenseLogDeterminantAndSolves) {
    const Eigen::MatrixXd A = grid_with_dense_row(12);
    const Eigen::LLT<Eigen::MatrixXd> dense(A);
    ASSERT_EQ(dense.info(), Eigen::Success);
    const double dense_logdet = 2.0 * dense.matrixL().toDenseMatrix().diagonal().array().log().sum();
    Eigen::MatrixXd B(A.rows(), 3);
    for (Eigen::Index i = 0; i < B.rows(); ++i) B.row(i) << std::cos(i), 1.0, (i % 7) - 3.0;

    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(A.sparseView()));
    EXPECT_TRUE(chol.ok());
    EXPECT_NEAR(chol.logdet(), dense_logdet, 1e-10 * std::abs(dense_logdet));
    Eigen::VectorXd x;
    ASSERT_TRUE(chol.solve(Eigen::VectorXd(B.col(0)), x));
    EXPECT_LT((x - dense.solve(B.col(0))).norm(), 1e-12 * x.norm());
    Eigen::MatrixXd X;
    ASSERT_TRUE(chol.solve(B, X));
    EXPECT_LT((X - dense.solve(B)).norm(), 1e-12 * X.norm());
    EXPECT_FALSE(chol.solve(Eigen::VectorXd::Ones(5), x));  // wrong length
}

TEST(SparseCholesky, RejectsPivotsThatAreNotFinitePositiveAndRecovers) {
    const Eigen::MatrixXd good = grid_with_dense_row(8);
    const int n = static_cast<int>(good.rows());
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Bad {
        const char* what;
        int i, j;
        double value;
    };
    // Same pattern as the good matrix every time, so the kept analysis is reused.
    const std::vector<Bad> cases = {{"negative diagonal", 20, 20, -1.0},
                                    {"indefinite coupling", 20, 21, 40.0},
                                    {"NaN diagonal", 5, 5, nan},
                                    {"NaN off the diagonal", 9, 10, nan},
                                    {"infinite diagonal", n - 1, n - 1, inf}};
    SparseCholesky chol;
    ASSERT_TRUE(chol.factorize(good.sparseView()));
    const double logdet = chol.logdet();
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix bad = good.sparseView();
        bad.coeffRef(c.i, c.j) = c.value;
        bad.coeffRef(c.j, c.i) = c.value;
        bad.makeCompressed();
        EXPECT_FALSE(chol.factorize(bad));
        EXPECT_FALSE(chol.ok());
        Eigen::VectorXd x;
        EXPECT_FALSE(chol.solve(Eigen::VectorXd::Ones(n), x));
        ASSERT_TRUE(chol.factorize(good.sparseView()));
        EXPECT_EQ(chol.logdet(), logdet);
    }
    EXPECT_FALSE(chol.factorize(Matrix(3, 4)));
}

// The factorisation's own parallel loops only copy entries, and its dense
// blocks go to BLAS on one thread, so its numbers are the same on any OpenMP and
// BLAS thread count (the driver sets both). The matrix has a dense trailing block
// so that the top supernode is large enough for those loops to open parallel
// regions and for a multithreaded BLAS to split its products.
TEST(SparseCholesky, SameNumbersOnAnyThreadCount) {
    Eigen::MatrixXd A = grid_with_dense_row(24);
    const Eigen::Index n = A.rows(), block = 500;
    for (Eigen::Index i = n - 1 - block; i < n - 1; ++i)
        for (Eigen::Index j = n - 1 - block; j < i; ++j) A(i, j) = A(j, i) = 0.001 * std::cos(double(i + 3 * j));
    const Matrix sparse = A.sparseView();
    Eigen::MatrixXd B(n, 4);
    for (Eigen::Index i = 0; i < n; ++i) B.row(i) << std::sin(i), 1.0, (i % 5) - 2.0, 0.5 * i;

    const int threads_before = omp_get_max_threads(), blas_before = openblas_get_num_threads();
    std::vector<double> logdets;
    std::vector<Eigen::MatrixXd> solutions;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        openblas_set_num_threads(threads);
        SparseCholesky chol;
        ASSERT_TRUE(chol.factorize(sparse));
        Eigen::MatrixXd X;
        ASSERT_TRUE(chol.solve(B, X));
        logdets.push_back(chol.logdet());
        solutions.push_back(X);
    }
    omp_set_num_threads(threads_before);
    openblas_set_num_threads(blas_before);
    const Eigen::LLT<Eigen::MatrixXd> dense(A);
    EXPECT_NEAR(logdets[0], 2.0 * dense.matrixLLT().diagonal().array().log().sum(), 1e-10 * std::abs(logdets[0]));
    EXPECT_EQ(logdets[0], logdets[1]);
    EXPECT_TRUE(solutions[0] == solutions[1]);
}

// A copy of another factor's analysis: numeric refactorisations only, at new
// values, with the numbers of the source's own refactorisation, on several
// copies at once.
TEST(SparseCholesky, AdoptedAnalysisRefactorisesWithTheSourceNumbers) {
    const Eigen::MatrixXd A = grid_with_dense_row(20);
    SparseCholesky source, unanalysed, copy;
    EXPECT_FALSE(copy.adopt_analysis(unanalysed));
    EXPECT_EQ(copy.factor_values(), -1);
    ASSERT_TRUE(source.factorize(A.sparseView()));
    EXPECT_EQ(source.analyses_run(), 1);
    ASSERT_TRUE(copy.adopt_analysis(source));
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(copy.factor_values(), source.factor_values());
    EXPECT_GE(copy.factor_values(), (A.array() != 0.0).count() / 2);

    std::vector<Matrix> shifted;
    for (int s = 0; s < 4; ++s) {
        Eigen::MatrixXd As = A;
        As.diagonal().array() += 0.25 * s;
        shifted.push_back(As.sparseView());
    }
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(A.rows(), -1.0, 2.0);
    std::vector<double> logdets(shifted.size()), adopted(shifted.size());
    std::vector<Eigen::VectorXd> x(shifted.size()), x_adopted(shifted.size());
    for (std::size_t s = 0; s < shifted.size(); ++s) {
        ASSERT_TRUE(source.factorize(shifted[s]));
        logdets[s] = source.logdet();
        ASSERT_TRUE(source.solve(b, x[s]));
        const Eigen::LLT<Eigen::MatrixXd> dense{Eigen::MatrixXd(shifted[s])};
        EXPECT_NEAR(logdets[s], 2.0 * dense.matrixLLT().diagonal().array().log().sum(), 1e-10 * std::abs(logdets[s]));
    }
    std::vector<SparseCholesky> copies(shifted.size());
    for (SparseCholesky& c : copies) ASSERT_TRUE(c.adopt_analysis(source));
    std::vector<char> solved(shifted.size(), 0);
#pragma omp parallel for num_threads(4)
    for (int s = 0; s < static_cast<int>(shifted.size()); ++s) {
        const std::size_t i = static_cast<std::size_t>(s);
        solved[i] = copies[i].factorize(shifted[i]) && copies[i].solve(b, x_adopted[i]);
        adopted[i] = copies[i].logdet();
    }
    for (std::size_t s = 0; s < shifted.size(); ++s) {
        EXPECT_TRUE(solved[s]);
        EXPECT_EQ(adopted[s], logdets[s]);
        EXPECT_TRUE(x_adopted[s] == x[s]);
        EXPECT_EQ(copies[s].analyses_run(), 0);
    }
    EXPECT_EQ(source.analyses_run(), 1);
}

// A random sparse SPD pattern (a few neighbours per row) fills heavily under
// any ordering: CHOLMOD's default tries METIS after AMD on it.
Matrix random_sparse_spd(int n, int per_row) {
    std::vector<Eigen::Triplet<double>> t;
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>(state >> 33);
    };
    for (int i = 0; i < n; ++i) {
        t.emplace_back(i, i, 2.0 * per_row + 1.0);
        for (int k = 0; k < per_row; ++k) {
            const int j = next() % n;
            if (j == i) continue;
            t.emplace_back(i, j, -0.5);
            t.emplace_back(j, i, -0.5);
        }
    }
    Matrix A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    return A;
}

// The go/no-go analysis gives the default's factor wherever it does not give
// up (the same numbers, bit for bit, as a plain factorisation), and AMD's size
// where it does.
TEST(SparseCholesky, GoNoGoAnalysisKeepsTheDefaultsFactor) {
    struct Case {
        const char* what;
        Matrix A;
        int analyses;  // 1: AMD's analysis kept; 2: the default's run after it
    };
    const Case cases[] = {{"grid, AMD kept", grid_with_dense_row(20).sparseView(), 1},
                          {"random pattern, METIS tried", random_sparse_spd(3000, 3), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(c.A.rows(), -1.0, 2.0);
        SparseCholesky plain, checked;
        const std::int64_t entries = plain.analyse(c.A);
        ASSERT_GT(entries, 0);
        EXPECT_EQ(checked.analyse_unless_beyond(c.A, 1e30), entries);
        EXPECT_EQ(checked.factor_values(), plain.factor_values());
        EXPECT_EQ(checked.analyses_run(), c.analyses);
        ASSERT_TRUE(plain.factorize(c.A));
        ASSERT_TRUE(checked.factorize(c.A));
        EXPECT_EQ(checked.logdet(), plain.logdet());
        Eigen::VectorXd x, y;
        ASSERT_TRUE(plain.solve(b, x));
        ASSERT_TRUE(checked.solve(b, y));
        EXPECT_TRUE(x == y);
        EXPECT_LT((c.A * y - b).norm(), 1e-10 * b.norm());

        // Given up below AMD's factor: AMD's count, no analysis kept, and a
        // later factorisation runs the default's.
        SparseCholesky refused;
        const std::int64_t amd = refused.analyse_unless_beyond(c.A, 0.5);
        EXPECT_GT(amd, 0);
        EXPECT_GE(static_cast<double>(amd), 0.9 * static_cast<double>(entries));
        EXPECT_EQ(refused.factor_values(), -1);
        ASSERT_TRUE(refused.factorize(c.A));
        EXPECT_EQ(refused.logdet(), plain.logdet());
        EXPECT_EQ(refused.analyses_run(), 2);
    }
}

}  // namespace

}  // namespace quennix
