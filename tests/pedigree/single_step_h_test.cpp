// Hkin: ID matching, result order, the lines it prints, and H against the
// textbook single-step formula on the A and G it was given.
#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pedigree/single_step_h.h"
#include "pedigree/single_step_reference.h"

namespace quennix {

namespace {

// Pairs the matrix and its IDs with the text written during the same call, so both can be checked
// from one run.
struct Captured {
    MatrixWithIDs result;
    std::string out;
};

// Rounds A and G to single precision and hands Hkin a string stream, so its messages can be
// checked without redirecting std::cout. The weights default to the standard pair, tau = omega =
// 1.
Captured run_hkin(const Eigen::MatrixXd& A, const Eigen::MatrixXd& G, const std::vector<std::string>& ped_ids,
                  const std::vector<std::string>& geno_ids, double tau = 1.0, double omega = 1.0) {
    std::ostringstream out;
    Captured c;
    c.result = Hkin(A.cast<float>(), G.cast<float>(), ped_ids, geno_ids, tau, omega, out);
    c.out = out.str();
    return c;
}

// Gives ids.size() for an unknown ID. The result is used directly as a row index, so callers pass
// only IDs known to be in the list.
int position(const std::vector<std::string>& ids, const std::string& id) {
    return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Hkin, MatchesTextbookHInItsIdOrder) {
    const ssref::SmallPedigree ped = ssref::three_generations();
    const Eigen::MatrixXd A = ssref::tabular_A(ped);
    // Genotyped in an order of their own, with one animal the pedigree lacks.
    const std::vector<std::string> geno_ids = {"h1", "c3", "zz", "g2", "s1", "g4"};
    const Eigen::MatrixXd G = ssref::random_G(6, 80, 3);

    struct Case {
        double tau, omega;
    };
    for (const Case c : {Case{1.0, 1.0}, Case{0.8, 0.6}}) {
        SCOPED_TRACE(c.tau);
        const Captured run = run_hkin(A, G, ped.ids, geno_ids, c.tau, c.omega);
        // The seven animals without genotype come first in pedigree order, then the genotyped ones
        // in the order of geno_ids. "zz" is missing from the pedigree and drops out, leaving 7 + 5
        // = 12.
        const std::vector<std::string> expect_ids = {"d1", "d2", "c1", "c2", "c4", "g1", "g3",
                                                     "h1", "c3", "g2", "s1", "g4"};
        // Stops here on a wrong order, since the reference below is arranged by expect_ids and a
        // comparison of values would mean nothing.
        ASSERT_EQ(run.result.ids, expect_ids);

        std::vector<int> order, geno_rows;
        for (const auto& id : expect_ids) order.push_back(position(ped.ids, id));
        // Picks rows 0, 1, 3, 4 and 5 of G; row 2 belongs to "zz". G22 thus follows the same order
        // as the last five rows of A_ord.
        for (const auto& id : {"h1", "c3", "g2", "s1", "g4"}) geno_rows.push_back(position(geno_ids, id));
        const Eigen::MatrixXd A_ord = ssref::permuted(A, order);
        const Eigen::MatrixXd G22 = G(geno_rows, geno_rows);
        const Eigen::MatrixXd G_star =
            ssref::textbook_G_star(G22, A_ord.bottomRightCorner(5, 5), c.tau, c.omega, static_cast<double>(1e-4f));
        const Eigen::MatrixXd ref = ssref::textbook_H(A_ord, 7, G_star);
        EXPECT_LT(ssref::max_abs_diff(run.result.matrix.cast<double>(), ref), 5e-5 * ref.cwiseAbs().maxCoeff());

        EXPECT_TRUE(has(run.out, "Comparing individuals of A and G ... \n1 individuals of G were not included in A.\n"
                                 "7 individuals of A were not included in G.\nComputing the H matrix... \n"))
            << run.out;
        // tau alone tells the two cases apart here; the one with tau = 1 also has omega = 1, and
        // the check line belongs to that pair only.
        EXPECT_EQ(has(run.out, "[CHECK] max|H22 - G22| = "), c.tau == 1.0);
        EXPECT_TRUE(has(run.out, "\nCompleted! Time = ")) << run.out;
    }
}

TEST(Hkin, SmallExampleOrderAndCounts) {
    const std::vector<std::string> ped_ids = {"a", "b", "c", "d"};
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(4, 4);
    const Eigen::MatrixXd G = ssref::random_G(3, 40, 5);
    const Captured run = run_hkin(A, G, ped_ids, {"c", "x", "a"});
    // b and d have no genotype and lead. c comes before a because the genotyped part follows the
    // order of G, not that of the pedigree.
    EXPECT_EQ(run.result.ids, (std::vector<std::string>{"b", "d", "c", "a"}));
    EXPECT_TRUE(has(run.out, "1 individuals of G were not included in A.\n"));
    EXPECT_TRUE(has(run.out, "2 individuals of A were not included in G.\n"));
    // Unrelated founders: H is A outside the genotyped block, which is G.
    const Eigen::MatrixXd& H = run.result.matrix.cast<double>();
    // With A equal to the identity, b and d are unrelated to c and a, so nothing from G can reach
    // their rows and they must stay exact.
    EXPECT_EQ(H.topRows(2), Eigen::MatrixXd::Identity(4, 4).topRows(2));
    // Rows 0 and 2 of G belong to c and a; row 1 is x, which the pedigree lacks.
    const std::vector<int> rows = {0, 2};
    EXPECT_LT(ssref::max_abs_diff(H.bottomRightCorner(2, 2), G(rows, rows)), 1e-6);
}

TEST(Hkin, EveryoneGenotypedGivesGAndTheCheckLines) {
    const ssref::SmallPedigree ped = ssref::three_generations();
    const Eigen::MatrixXd A = ssref::tabular_A(ped);
    // The genotype list is the pedigree reversed, so a result left in pedigree order would fail
    // both the ID and the matrix comparison.
    std::vector<std::string> geno_ids(ped.ids.rbegin(), ped.ids.rend());
    const Eigen::MatrixXd G = ssref::random_G(12, 100, 9);

    const Captured run = run_hkin(A, G, ped.ids, geno_ids);
    EXPECT_EQ(run.result.ids, geno_ids);
    EXPECT_LT(ssref::max_abs_diff(run.result.matrix.cast<double>(), G), 1e-6);
    // When nobody lacks a genotype the second line changes its wording and counts the 12 that were
    // included.
    EXPECT_TRUE(has(run.out, "0 individuals of G were not included in A.\n12 individuals of A were included in G.\n"));
    EXPECT_TRUE(has(run.out, "[CHECK] max|H22 - G22| = ")) << run.out;
    // The expected line is built through a stream with default formatting from single-precision
    // values, so it has the same digits as the printed one. H22 equals G here, so the mean can be
    // taken from G.
    std::ostringstream means;
    means << "[CHECK] mean diag H22=" << G.diagonal().cast<float>().mean();
    EXPECT_TRUE(has(run.out, means.str())) << run.out;

    // The check is written within 1e-12 of the standard weights only.
    EXPECT_TRUE(has(run_hkin(A, G, ped.ids, geno_ids, 1.0 + 1e-13).out, "[CHECK]"));
    // With tau = 0.9 the check lines disappear but the empty line before the closing message
    // stays.
    const std::string off = run_hkin(A, G, ped.ids, geno_ids, 0.9).out;
    EXPECT_FALSE(has(off, "[CHECK]"));
    EXPECT_TRUE(has(off, "Computing the H matrix... \n\nCompleted! Time = ")) << off;
}

TEST(Hkin, NoGenotypedIndividualGivesAWithoutEvaluatingTheCheck) {
    const ssref::SmallPedigree ped = ssref::three_generations();
    const Eigen::MatrixXd A = ssref::tabular_A(ped);
    // The lists share no ID, so the genotyped block is empty. H is then exactly A in pedigree
    // order, and the line with the largest difference is left out, as an empty block has no
    // maximum.
    const Captured run = run_hkin(A, ssref::random_G(2, 30, 1), ped.ids, {"x", "y"});
    EXPECT_EQ(run.result.ids, ped.ids);
    EXPECT_EQ(run.result.matrix, A.cast<float>());
    EXPECT_FALSE(has(run.out, "max|H22"));
    EXPECT_TRUE(has(run.out, "2 individuals of G were not included in A.\n12 individuals of A were not included in G.\n"));
}

TEST(Hkin, RejectsInconsistentOrInvalidInput) {
    const std::vector<std::string> ped_ids = {"a", "b", "c"};
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(3, 3);
    const Eigen::MatrixXd G = Eigen::MatrixXd::Identity(2, 2);
    Eigen::MatrixXd A_nan = A, G_inf = G;
    // Row c is not genotyped in the case that uses this matrix, so the finiteness check has to
    // cover all of A and not just the genotyped part.
    A_nan(2, 1) = std::numeric_limits<double>::quiet_NaN();
    G_inf(0, 0) = std::numeric_limits<double>::infinity();
    struct Case {
        Eigen::MatrixXd A, G;
        std::vector<std::string> ped, geno;
        double tau;
        std::string message;
    };
    // Each entry breaks one rule and is otherwise valid, so its message can only come from the
    // check it is meant for. Duplicates are named in the text: "a" occurs twice in the pedigree
    // list, "b" twice in the genotype list. Only tau is made NaN; omega keeps its default of 1.
    const Case cases[] = {
        {A, G, {"a", "b"}, {"a", "b"}, 1.0, "A dim != pedigree IDs size"},
        {A, G, ped_ids, {"a"}, 1.0, "G dim != genotype IDs size"},
        {A, G, {"a", "b", "a"}, {"a", "b"}, 1.0, "Duplicate ID in pedigree IDs: a"},
        {A, G, ped_ids, {"b", "b"}, 1.0, "Duplicate ID in genotype IDs: b"},
        {A_nan, G, ped_ids, {"a", "b"}, 1.0, "A matrix has non-finite values"},
        {A, G_inf, ped_ids, {"a", "b"}, 1.0, "G matrix has non-finite values"},
        {A, G, ped_ids, {"a", "b"}, std::numeric_limits<double>::quiet_NaN(), "tau and omega must be finite"},
    };
    for (const Case& c : cases) {
        try {
            run_hkin(c.A, c.G, c.ped, c.geno, c.tau);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace

}  // namespace quennix
