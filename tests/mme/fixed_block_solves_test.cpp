// The fixed-effect block of C^-1 from unit-column PCG solves taken second
// order in their residuals, against the dense inverse of a small sparse C:
// every entry, across blocks of any width, more accurate than plain columns
// solved to the tighter residual, in fewer iterations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mme/fixed_block_solves.h"
#include "mme/unit_solves.h"

namespace quennix {
namespace fixed_block_solves_test {

constexpr int FIXED = 24, ANIMALS = 600, ROWS = FIXED + ANIMALS;

// Fixed effects that each meet a run of animals (the long herd columns), and
// animals in a chain with their neighbours (a pedigree's inverse in miniature).
SpMat make_C() {
    std::vector<Eigen::Triplet<double>> t;
    auto add = [&t](int i, int j, double v) {
        t.emplace_back(i, j, v);
        if (i != j) t.emplace_back(j, i, v);
    };
    Eigen::VectorXd diag = Eigen::VectorXd::Zero(ROWS);
    for (int a = 0; a < ANIMALS; ++a) {
        const int row = FIXED + a, herd = a % FIXED;
        const double w = 1.0 + 0.5 * ((a * 7) % 5);
        add(herd, row, w);  // the record's weight links its herd and animal
        diag(herd) += 1.2 * w;
        diag(row) += 1.2 * w;
        for (int d : {1, 37}) {
            if (a + d >= ANIMALS) continue;
            add(row, row + d, -0.9);
            diag(row) += 0.9;
            diag(row + d) += 0.9;
        }
    }
    for (int i = 0; i < ROWS; ++i) add(i, i, diag(i) + 0.01);
    SpMat C(ROWS, ROWS);
    C.setFromTriplets(t.begin(), t.end());
    return C;
}

// Largest error of V against `expected`, relative to sqrt(V_ii V_jj).
double relative_error(const Eigen::MatrixXd& V, const Eigen::MatrixXd& expected) {
    double worst = 0.0;
    for (int j = 0; j < expected.cols(); ++j)
        for (int i = 0; i < expected.rows(); ++i)
            worst = std::max(worst, std::abs(V(i, j) - expected(i, j)) / std::sqrt(expected(i, i) * expected(j, j)));
    return worst;
}

TEST(FixedBlockSolves, SecondOrderBlockBeatsPlainColumnsInFewerIterations) {
    const SpMat C_matrix = make_C();
    const Eigen::MatrixXd expected = Eigen::MatrixXd(C_matrix).inverse().topLeftCorner(FIXED, FIXED);
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    C.use_float32 = 0;
    C.pcg_tol = 1e-6;
    C.pcg_maxit = 5000;
    ASSERT_TRUE(C.factorize(C_matrix));

    // Plain columns at the solver's tolerance: the error of today's route.
    Eigen::MatrixXd plain;
    ASSERT_TRUE(solve_unit_block(C, ROWS, 0, FIXED, plain));
    const int plain_iterations = C.last_iters;
    const double plain_error = relative_error(plain.topRows(FIXED), expected);
    ASSERT_GT(plain_iterations, 20);

    const double scale = 3.5;
    for (int per_block : {1, 5, FIXED - 1, FIXED, 64}) {
        SCOPED_TRACE(per_block);
        Eigen::MatrixXd V;
        ASSERT_TRUE(fixed_block_second_order(C, FIXED, per_block, scale, V));
        ASSERT_EQ(V.rows(), FIXED);
        ASSERT_EQ(V.cols(), FIXED);
        EXPECT_EQ(V, V.transpose());
        const double error = relative_error(V / scale, expected);
        EXPECT_LT(error, plain_error) << "plain columns " << plain_error;
        EXPECT_LT(error, 1e-7);
        EXPECT_LT(C.last_iters, plain_iterations);
    }
    EXPECT_NEAR(fixed_block_solve_tolerance(1e-6), 1e-4, 1e-12);
}

TEST(FixedBlockSolves, RefusesWithoutAPcgSetUpAndBudgetsTheKeptSolutions) {
    const SpMat C_matrix = make_C();
    Eigen::MatrixXd V;
    CSolver unset;
    unset.backend = MME_BACKEND_PCG;
    EXPECT_FALSE(fixed_block_second_order(unset, FIXED, 4, 1.0, V));
    CSolver exact;  // LDLT: its columns are exact, the plain route serves
    ASSERT_TRUE(exact.factorize(C_matrix));
    EXPECT_FALSE(fixed_block_second_order(exact, FIXED, 4, 1.0, V));
    EXPECT_EQ(V.size(), 0);
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    ASSERT_TRUE(C.factorize(C_matrix));
    EXPECT_FALSE(fixed_block_second_order(C, ROWS + 1, 4, 1.0, V));
    // One block keeps nothing; 400 columns of 2,000,400 rows keep 392 in
    // 3.1 GB; ten times the rows do not fit.
    EXPECT_TRUE(fixed_block_solutions_fit(std::int64_t{1} << 40, 8, 8));
    EXPECT_TRUE(fixed_block_solutions_fit(2000400, 400, 8));
    EXPECT_FALSE(fixed_block_solutions_fit(20004000, 400, 8));
}

}  // namespace fixed_block_solves_test
}  // namespace quennix
