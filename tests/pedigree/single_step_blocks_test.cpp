// The single-step H from the blocks of A and G22, against the textbook formula
// evaluated in double with explicit inverses; the LDLT solve and its failures.
#include <gtest/gtest.h>

#include <omp.h>

#include <limits>
#include <string>
#include <vector>

#include "pedigree/single_step_blocks.h"
#include "pedigree/single_step_reference.h"

namespace quennix {

namespace {

// A of the three-generation pedigree ordered with the individuals without
// genotype first; `genotyped` lists the positions of the genotyped ones.
struct Blocks {
    Eigen::MatrixXd A;  // reordered, double
    // n1 counts the individuals without genotype and n2 the genotyped ones; together they give the
    // rows of A.
    Eigen::Index n1 = 0, n2 = 0;
    Eigen::MatrixXf A11, A12, A21, A22, G22;
    // The double-precision source of G22, kept so that the reference does not start from rounded
    // values.
    Eigen::MatrixXd G22d;
};

// Individuals without genotype keep their pedigree order and the genotyped ones follow in the
// order given. For {8, 3, 11, 5, 9} the order is 0, 1, 2, 4, 6, 7, 10, 8, 3, 11, 5, 9, with n1 = 7
// and n2 = 5. A repeated position is kept: {8, 3, 8} gives 13 rows with n2 = 3, which the
// singularity test uses.
Blocks make_blocks(const std::vector<int>& genotyped, unsigned seed = 7) {
    const ssref::SmallPedigree ped = ssref::three_generations();
    const Eigen::MatrixXd A = ssref::tabular_A(ped);
    std::vector<int> order;
    for (int i = 0; i < static_cast<int>(ped.ids.size()); ++i) {
        if (std::find(genotyped.begin(), genotyped.end(), i) == genotyped.end()) order.push_back(i);
    }
    order.insert(order.end(), genotyped.begin(), genotyped.end());
    Blocks b;
    b.A = ssref::permuted(A, order);
    b.n2 = static_cast<Eigen::Index>(genotyped.size());
    b.n1 = b.A.rows() - b.n2;
    // All four blocks are cut from one rounded matrix, so A12 and A21 hold the same
    // single-precision values.
    const Eigen::MatrixXf Af = b.A.cast<float>();
    b.A11 = Af.topLeftCorner(b.n1, b.n1);
    b.A12 = Af.topRightCorner(b.n1, b.n2);
    b.A21 = Af.bottomLeftCorner(b.n2, b.n1);
    b.A22 = Af.bottomRightCorner(b.n2, b.n2);
    b.G22d = ssref::random_G(b.n2, 60, seed);
    b.G22 = b.G22d.cast<float>();
    return b;
}

Eigen::MatrixXf run(const Blocks& b, double tau, double omega) {
    return HkinCpp_fast_blocks_loweronly(b.A11, b.A12, b.A21, b.A22, b.G22, tau, omega, 1e-4f);
}

Eigen::MatrixXd reference(const Blocks& b, double tau, double omega) {
    // The ridge is the float 1e-4f widened to double, the very number run() passes; a double
    // literal 1e-4 would differ slightly.
    const Eigen::MatrixXd G_star =
        ssref::textbook_G_star(b.G22d, b.A.bottomRightCorner(b.n2, b.n2), tau, omega, static_cast<double>(1e-4f));
    return ssref::textbook_H(b.A, b.n1, G_star);
}

// Exact equality is asked for on purpose: one triangle has to be a copy of the other, not a second
// rounding of it.
void expect_exactly_symmetric(const Eigen::MatrixXf& H) {
    for (Eigen::Index j = 0; j < H.cols(); ++j)
        for (Eigen::Index i = 0; i < j; ++i) ASSERT_EQ(H(i, j), H(j, i)) << i << "," << j;
}

TEST(SingleStepBlocks, MatchTextbookHForEachWeighting) {
    struct Case {
        double tau, omega;
    };
    // The pair (1, 0) brings the inverse of A22 into G* at full weight, as its factor is 1 -
    // omega. The last pair is standard up to 1e-7 in tau, yet has to go through the general
    // branch.
    const Case cases[] = {{1.0, 1.0}, {2.0, 1.0}, {1.0, 0.0}, {0.9, 0.7}, {1.0000001, 1.0}};
    const Blocks b = make_blocks({8, 3, 11, 5, 9});
    for (const Case& c : cases) {
        SCOPED_TRACE("tau=" + std::to_string(c.tau) + " omega=" + std::to_string(c.omega));
        const Eigen::MatrixXf H = run(b, c.tau, c.omega);
        const Eigen::MatrixXd ref = reference(b, c.tau, c.omega);
        ASSERT_EQ(H.rows(), 12);
        EXPECT_LT(ssref::max_abs_diff(H.cast<double>(), ref), 5e-5 * ref.cwiseAbs().maxCoeff());
        expect_exactly_symmetric(H);
    }
}

TEST(SingleStepBlocks, StandardWeightsKeepG22AndOnlyTheGeneralBranchAddsTheRidge) {
    const Blocks b = make_blocks({8, 3, 11, 5, 9});
    const Eigen::MatrixXf H = run(b, 1.0, 1.0);
    // A22 + (G22 - A22): one single-precision rounding per entry, no ridge.
    const Eigen::MatrixXf diff = H.bottomRightCorner(b.n2, b.n2) - b.G22;
    // For entries near 1 the bound is about 5e-7, far below the 1e-4 that a ridge would leave on
    // the diagonal.
    EXPECT_LE(diff.cwiseAbs().maxCoeff(), 4 * std::numeric_limits<float>::epsilon() * b.G22.cwiseAbs().maxCoeff());

    // tau just above 1 takes the general branch: G* = (G22 + 1e-4 I) / tau.
    const Eigen::MatrixXf Hg = run(b, 1.0000001, 1.0);
    // Dividing by a tau of 1.0000001 changes an entry by only about 1e-7 of its size, so what
    // remains on the genotyped diagonal is the ridge. The margin of 2e-5 leaves room for
    // single-precision solves.
    const Eigen::VectorXf lift = Hg.diagonal().tail(b.n2) - b.G22.diagonal();
    for (Eigen::Index i = 0; i < b.n2; ++i) EXPECT_NEAR(lift[i], 1e-4, 2e-5) << i;

    // tau = 2: G* is half of the ridged G22.
    const Eigen::MatrixXf H2 = run(b, 2.0, 1.0);
    // With omega = 1 the A22 term drops out of the weighted inverse, leaving tau times the inverse
    // of the ridged G22, so G* is that matrix divided by tau.
    Eigen::MatrixXd half = 0.5 * (b.G22d + 1e-4 * Eigen::MatrixXd::Identity(b.n2, b.n2));
    EXPECT_LT(ssref::max_abs_diff(H2.bottomRightCorner(b.n2, b.n2).cast<double>(), half), 1e-5);
}

TEST(SingleStepBlocks, OnlyLowerTrianglesOfTheSymmetricInputsCount) {
    const Blocks b = make_blocks({8, 3, 11, 5, 9});
    Blocks garbled = b;
    // Overwrites everything above the diagonal with values of 101 or more, so a single read from
    // there would shift the result visibly. A12 and A21 are left alone because they are
    // rectangular and count in full.
    for (Eigen::MatrixXf* M : {&garbled.A11, &garbled.A22, &garbled.G22}) {
        for (Eigen::Index j = 1; j < M->cols(); ++j)
            for (Eigen::Index i = 0; i < j; ++i) (*M)(i, j) = 100.0f + static_cast<float>(i + j);
    }
    // tau = 1 takes the standard branch and 0.8 the general one; the results must be identical,
    // not merely close.
    for (double tau : {1.0, 0.8}) {
        EXPECT_EQ(run(garbled, tau, 1.0), run(b, tau, 1.0)) << tau;
    }
}

TEST(SingleStepBlocks, EmptyBlocks) {
    // Everyone genotyped: H is G* itself.
    const Blocks all = make_blocks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ASSERT_EQ(all.n1, 0);
    EXPECT_LT(ssref::max_abs_diff(run(all, 1.0, 1.0).cast<double>(), all.G22d), 1e-5);
    EXPECT_LT(ssref::max_abs_diff(run(all, 0.5, 1.0).cast<double>(), reference(all, 0.5, 1.0)), 1e-4);

    // Nobody genotyped: H is A.
    const Blocks none = make_blocks({});
    ASSERT_EQ(none.n2, 0);
    // With n2 = 0 there is nothing to factorise or correct, so A11 has to come back unchanged for
    // either weighting.
    for (double tau : {1.0, 0.5}) EXPECT_EQ(run(none, tau, 1.0), none.A11) << tau;
}

TEST(SingleStepBlocks, DimensionChecksComeFirstAndInOrder) {
    const Blocks b = make_blocks({8, 3, 11});
    const Eigen::MatrixXf singular = Eigen::MatrixXf::Ones(b.n2, b.n2);  // would fail LDLT
    const Eigen::MatrixXf wide12 = Eigen::MatrixXf::Zero(b.n1, b.n2 + 1);
    struct Case {
        Eigen::MatrixXf A11, A12, A21, A22, G22;
        std::string message;
    };
    // Several entries break more than one rule, and the message shows which check came first. In
    // the third, A12 and G22 are both one too wide and agree with each other, but G22 is reported.
    // The singular A22 would end in "LDLT failed" if any solve ran before the checks. The last
    // entry passes A12, which is 9 x 3, where a 3 x 9 block belongs.
    const Case cases[] = {
        {Eigen::MatrixXf::Zero(b.n1, b.n1 + 1), b.A12, b.A21, singular, b.G22, "A11 must be square"},
        {b.A11, b.A12, b.A21, Eigen::MatrixXf::Zero(b.n2, b.n2 + 1), b.G22, "A22 must be square"},
        {b.A11, wide12, b.A21, b.A22, Eigen::MatrixXf::Zero(b.n2 + 1, b.n2 + 1), "G22 dim mismatch"},
        {b.A11, wide12, b.A21, singular, b.G22, "A12 dim mismatch"},
        {b.A11, b.A12, b.A12, singular, b.G22, "A21 dim mismatch"},
    };
    for (const Case& c : cases) {
        try {
            HkinCpp_fast_blocks_loweronly(c.A11, c.A12, c.A21, c.A22, c.G22, 1.0, 1.0, 1e-4f);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(SingleStepBlocks, SingularOrNonFiniteFactorisationsFail) {
    // A genotyped individual entered twice makes A22 singular.
    Blocks b = make_blocks({8, 3, 11});
    Blocks twice = make_blocks({8, 3, 8});
    // Both weightings must reject it, which shows that A22 is factorised in the standard branch as
    // well.
    for (double tau : {1.0, 0.5}) {
        try {
            run(twice, tau, 1.0);
            ADD_FAILURE() << "singular A22 accepted, tau " << tau;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "LDLT failed");
        }
    }
    // A singular G22 is used as given with standard weights, ridged otherwise;
    // a NaN in it can only come out as an error.
    b.G22.setOnes();
    EXPECT_NO_THROW(run(b, 1.0, 1.0));
    EXPECT_NO_THROW(run(b, 0.5, 1.0));
    // Position (1, 0) lies in the lower triangle, the half that is read; a NaN above the diagonal
    // would go unnoticed.
    b.G22(1, 0) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(run(b, 1.0, 1.0), std::runtime_error);
    EXPECT_THROW(run(b, 0.5, 1.0), std::runtime_error);
}

TEST(LdltSolveLower, SolvesIndefiniteSystemsAndRejectsSingularOnes) {
    Eigen::MatrixXf M(3, 3);
    // The leading diagonal entry is zero, so elimination can't start without pivoting; the
    // determinant is 13. Solving against the identity returns the inverse, which is what gets
    // compared.
    M << 0, 1, 2, 1, 0, 3, 2, 3, -1;  // indefinite, non-singular
    Eigen::MatrixXf B = Eigen::MatrixXf::Identity(3, 3);
    const Eigen::MatrixXd X = ldlt_solve_lower(M, B).cast<double>();
    EXPECT_LT(ssref::max_abs_diff(X, ssref::inverse(M.cast<double>())), 1e-5);

    // Rank-2 products X X' whose factorisation Eigen reports as a success, with
    // zero or rounding-level pivots.
    Eigen::MatrixXf X1(4, 2), X2(4, 2);
    X1 << 3, -5, -1, 2, -5, -2, 2, 5;
    X2 << 5, -3, 1, 4, -3, 0, 4, -4;
    const Eigen::MatrixXf M1 = X1 * X1.transpose(), M2 = X2 * X2.transpose();
    // These two checks pin down why the matrices were chosen: Eigen's status alone does not reveal
    // the singularity, so ldlt_solve_lower has to detect it by other means.
    EXPECT_EQ(Eigen::LDLT<Eigen::MatrixXf>(M1).info(), Eigen::Success);
    EXPECT_EQ(Eigen::LDLT<Eigen::MatrixXf>(M2).info(), Eigen::Success);
    for (const auto& S : {M1, M2}) {
        EXPECT_THROW(ldlt_solve_lower(S, Eigen::MatrixXf::Identity(4, 4)), std::runtime_error) << S;
    }
    // The comma initialiser fills row by row, which puts the infinity at (1, 0), in the lower
    // triangle.
    const Eigen::MatrixXf cases[] = {
        (Eigen::MatrixXf(2, 2) << 1, 1, 1, 1).finished(),
        (Eigen::MatrixXf(2, 2) << 0, 0, 0, 0).finished(),
        (Eigen::MatrixXf(2, 2) << 1, 0, std::numeric_limits<float>::infinity(), 1).finished(),
    };
    for (const auto& S : cases) {
        try {
            ldlt_solve_lower(S, Eigen::MatrixXf::Identity(2, 2));
            ADD_FAILURE() << S;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "LDLT failed");
        }
    }
}

// Solves with more right-hand sides than one column block, on one thread and on
// several: each column is solved the same way.
TEST(LdltSolveLower, ManyRightHandSidesOnAnyThreadCount) {
    const Eigen::MatrixXd M = ssref::random_G(60, 200, 21);
    Eigen::MatrixXf B(60, 700);
    // The 1.3 * j term makes the columns differ, so solutions written to the wrong column would
    // show up.
    for (Eigen::Index j = 0; j < B.cols(); ++j)
        for (Eigen::Index i = 0; i < B.rows(); ++i) B(i, j) = static_cast<float>(std::sin(0.37 * i + 1.3 * j));
    // The thread count is shared by the whole process and is put back afterwards, so later tests
    // run as they would have.
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const Eigen::MatrixXf one = ldlt_solve_lower(M.cast<float>(), B);
    omp_set_num_threads(4);
    const Eigen::MatrixXf four = ldlt_solve_lower(M.cast<float>(), B);
    omp_set_num_threads(before);
    EXPECT_EQ(one, four);
    // The reference inverts the matrix after rounding to float, so the difference measures the
    // solve and not the rounding of its input.
    const Eigen::MatrixXd ref = ssref::inverse(M.cast<float>().cast<double>()) * B.cast<double>();
    EXPECT_LT(ssref::max_abs_diff(one.cast<double>(), ref), 1e-3 * ref.cwiseAbs().maxCoeff());
}

}  // namespace

}  // namespace quennix
