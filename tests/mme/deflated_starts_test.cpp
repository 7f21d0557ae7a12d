// Start blocks from approximate eigenvectors of the preconditioned C (one
// Lanczos run), for the unit-column PCG solves of the fixed-effect block: the
// Ritz pairs against a dense eigendecomposition of the Jacobi-scaled C, and
// the solves from those starts against the dense inverse, in fewer iterations.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "mme/deflated_starts.h"
#include "mme/unit_solves.h"

namespace quennix {
namespace deflated_starts_test {

constexpr int FIXED = 24, ANIMALS = 600, ROWS = FIXED + ANIMALS;

// Fixed effects that each meet a run of animals (long herd columns), animals
// linked in a chain (a pedigree's inverse in miniature); the
// smooth modes along the chain leave the small eigenvalues spread apart.
SpMat make_C() {
    std::vector<Eigen::Triplet<double>> t;
    auto add = [&t](int i, int j, double v) {
        t.emplace_back(i, j, v);
        if (i != j) t.emplace_back(j, i, v);
    };
    Eigen::VectorXd diag = Eigen::VectorXd::Zero(ROWS);
    for (int a = 0; a < ANIMALS; ++a) {
        const int row = FIXED + a, herd = a / (ANIMALS / FIXED);
        const double w = 1.0 + 0.5 * ((a * 7) % 5);
        add(herd, row, w);
        diag(herd) += w;
        diag(row) += w;
        for (int d : {1}) {
            if (a + d >= ANIMALS) continue;
            add(row, row + d, -0.9);
            diag(row) += 0.9;
            diag(row + d) += 0.9;
        }
    }
    for (int i = 0; i < ROWS; ++i) add(i, i, diag(i) + (i < FIXED ? 0.0 : 0.002));
    SpMat C(ROWS, ROWS);
    C.setFromTriplets(t.begin(), t.end());
    return C;
}

// PCG in double precision at the given tolerance.
void set_up_pcg(CSolver& C, const SpMat& C_matrix, double tol) {
    C.backend = MME_BACKEND_PCG;
    C.use_float32 = 0;
    C.pcg_tol = tol;
    C.pcg_maxit = 5000;
    ASSERT_TRUE(C.factorize(C_matrix));
}

TEST(DeflatedStarts, RitzPairsAreTheSmallestEigenpairsAndStartsCutIterations) {
    const SpMat C_matrix = make_C();
    const Eigen::MatrixXd dense(C_matrix);
    CSolver C;
    set_up_pcg(C, C_matrix, 1e-8);
    // The Jacobi-scaled C: its eigenvalues are those of the preconditioned C.
    const Eigen::VectorXd d = dense.diagonal();
    const Eigen::VectorXd s = d.cwiseSqrt().cwiseInverse();
    const Eigen::VectorXd lambda =
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(s.asDiagonal() * dense * s.asDiagonal()).eigenvalues();


    Eigen::VectorXd b = Eigen::VectorXd::Zero(ROWS);
    b.head(FIXED).setOnes();
    // The Lanczos vectors kept (in float32), and rebuilt by a second run.
    for (const double basis_bytes : {DEFLATED_BASIS_BYTES, 0.0}) {
        SCOPED_TRACE(basis_bytes);
        DeflatedStarts starts;
        ASSERT_TRUE(starts.build(C, b, 4, ROWS, basis_bytes));
        ASSERT_EQ(starts.size(), 4);
        // The Ritz vectors are D-orthonormal, and their Rayleigh quotients are the
        // four smallest eigenvalues.
        const Eigen::MatrixXd& U = starts.vectors();
        const Eigen::MatrixXd gram = U.transpose() * d.asDiagonal() * U;
        EXPECT_LT((gram - Eigen::MatrixXd::Identity(4, 4)).cwiseAbs().maxCoeff(), 1e-6);
        const Eigen::MatrixXd quotients = U.transpose() * dense * U;
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(quotients(i, i), lambda(i), 1e-6 * lambda(i)) << i;

        const Eigen::MatrixXd inverse = dense.inverse();
        const int width = 6;
        for (int j0 : {0, 9, FIXED - width}) {
            SCOPED_TRACE(j0);
            Eigen::MatrixXd plain, from_start;
            ASSERT_TRUE(solve_unit_block(C, ROWS, j0, width, plain));
            const int plain_iterations = C.last_iters;
            starts.unit_columns_start(j0, width, from_start);
            ASSERT_EQ(from_start.rows(), ROWS);
            ASSERT_EQ(from_start.cols(), width);
            Eigen::MatrixXd E = Eigen::MatrixXd::Zero(ROWS, width);
            for (int c = 0; c < width; ++c) E(j0 + c, c) = 1.0;
            ASSERT_TRUE(C.solve_from_start(E, from_start));
            EXPECT_LT(C.last_iters, plain_iterations);
            const Eigen::MatrixXd expected = inverse.middleCols(j0, width);
            EXPECT_LT((from_start - expected).cwiseAbs().maxCoeff(), 1e-6 * expected.cwiseAbs().maxCoeff());
            EXPECT_LT((plain - expected).cwiseAbs().maxCoeff(), 1e-6 * expected.cwiseAbs().maxCoeff());
        }
    }
}

TEST(DeflatedStarts, RefusesWithoutAPcgSetUpOrAStart) {
    const SpMat C_matrix = make_C();
    Eigen::VectorXd b = Eigen::VectorXd::Zero(ROWS);
    b(0) = 1.0;
    DeflatedStarts starts;
    CSolver unset;
    unset.backend = MME_BACKEND_PCG;
    EXPECT_FALSE(starts.build(unset, b, 4, 100));
    CSolver exact;  // LDLT: direct solves need no start
    ASSERT_TRUE(exact.factorize(C_matrix));
    EXPECT_FALSE(starts.build(exact, b, 4, 100));
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    ASSERT_TRUE(C.factorize(C_matrix));
    EXPECT_FALSE(starts.build(C, Eigen::VectorXd::Zero(ROWS), 4, 100));
    EXPECT_FALSE(starts.build(C, b.head(10), 4, 100));
    EXPECT_FALSE(starts.build(C, b, 4, 8));  // too short a run to resolve four pairs
    EXPECT_EQ(starts.size(), 0);
    Eigen::MatrixXd X(3, 3);
    starts.unit_columns_start(0, 2, X);
    EXPECT_EQ(X.size(), 0);  // a zero start
}


// The fixed-effect columns of C^-1 in blocks of five (the last one of four):
// each unit column in place whether the blocks share their storage or not,
// from deflated starts and from zero under PCG and under LDLT, against the
// dense inverse.
TEST(DeflatedStarts, LeadingUnitBlocksAreTheColumnsOfTheInverse) {
    const SpMat C_matrix = make_C();
    const Eigen::MatrixXd inverse = Eigen::MatrixXd(C_matrix).inverse();
    CSolver pcg;
    set_up_pcg(pcg, C_matrix, 1e-10);
    CSolver ldlt;
    ASSERT_TRUE(ldlt.factorize(C_matrix));
    Eigen::VectorXd b = Eigen::VectorXd::Zero(ROWS);
    b.head(FIXED).setOnes();
    DeflatedStarts starts;
    ASSERT_TRUE(starts.build(pcg, b, 4, ROWS));
    struct Case {
        const CSolver* solver;
        const DeflatedStarts* starts;
    };
    // Whole columns, and only their fixed-effect rows.
    for (const int rows : {ROWS, FIXED})
        for (const Case& c : {Case{&pcg, &starts}, Case{&pcg, nullptr}, Case{&ldlt, nullptr}}) {
            SCOPED_TRACE(c.solver == &ldlt ? "ldlt" : c.starts != nullptr ? "pcg, deflated" : "pcg, zero starts");
            SCOPED_TRACE(rows);
            Eigen::MatrixXd got = Eigen::MatrixXd::Constant(ROWS, FIXED, 99.0);
            std::vector<int> firsts;
            ASSERT_TRUE(solve_leading_unit_blocks(*c.solver, ROWS, FIXED, 5, rows, c.starts,
                                                  [&](int j0, const Eigen::MatrixXd& X, const Eigen::MatrixXd*) {
                                                      firsts.push_back(j0);
                                                      got.middleCols(j0, X.cols()) = X;
                                                  }));
            EXPECT_EQ(firsts, (std::vector<int>{0, 5, 10, 15, 20}));
            EXPECT_LT((got - inverse.leftCols(FIXED)).topRows(rows).cwiseAbs().maxCoeff(),
                      1e-7 * inverse.cwiseAbs().maxCoeff());
            if (c.solver == &pcg && c.starts == nullptr && rows < ROWS) {
                EXPECT_TRUE(got.bottomRows(ROWS - rows).isZero(0.0));  // left at the zero start
            }
        }
    for (const int rows : {FIXED - 1, ROWS + 1})
        EXPECT_FALSE(solve_leading_unit_blocks(pcg, ROWS, FIXED, 5, rows, nullptr, [](int, const Eigen::MatrixXd&, const Eigen::MatrixXd*) {}));
    EXPECT_FALSE(solve_leading_unit_blocks(pcg, ROWS, ROWS + 1, 5, ROWS, nullptr, [](int, const Eigen::MatrixXd&, const Eigen::MatrixXd*) {}));
    EXPECT_FALSE(solve_leading_unit_blocks(pcg, ROWS, FIXED, 0, ROWS, nullptr, [](int, const Eigen::MatrixXd&, const Eigen::MatrixXd*) {}));
    // A C of another order than claimed: every block refused.
    for (const CSolver* solver : {&pcg, &ldlt})
        EXPECT_FALSE(solve_leading_unit_blocks(*solver, ROWS + 1, FIXED, 5, ROWS + 1, nullptr,
                                               [](int, const Eigen::MatrixXd&, const Eigen::MatrixXd*) { ADD_FAILURE(); }));
}

}  // namespace deflated_starts_test
}  // namespace quennix
