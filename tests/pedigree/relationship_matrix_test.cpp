// The dense numerator relationship matrix against the recursive definition of
// additive relationships, computed independently in pedigree_reference.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pedigree/pedigree.h"
#include "pedigree/pedigree_reference.h"
#include "pedigree/relationship_matrix.h"
#include "test_util.h"

namespace quennix {

namespace {

using Triples = std::vector<PedigreeTriple>;

// Turns the parent code "0" into an empty string for the reference and leaves other names alone.
// Only "0" is translated, so the triples given here must not use codes such as NA.
std::map<std::string, pedref::Parents> reference_parents(const Triples& triples) {
    std::map<std::string, pedref::Parents> parents;
    auto known = [](const std::string& p) { return p == "0" ? std::string() : p; };
    for (const auto& [id, s, d] : triples) parents[id] = {known(s), known(d)};
    return parents;
}

// The reference is evaluated in the order of ped.ids, so the two matrices can be compared entry by
// entry even when the triples list offspring before their parents.
void expect_matches_reference(const Triples& triples, const std::string& what) {
    const Pedigree ped = prepare_pedigree(triples);
    const Eigen::MatrixXf A = build_relationship_matrix(ped);
    pedref::RecursiveA ref(reference_parents(triples));
    const Eigen::MatrixXd expected = ref.matrix(ped.ids);
    ASSERT_EQ(A.rows(), expected.rows()) << what;
    ASSERT_EQ(A.cols(), expected.cols()) << what;
    // The empty pedigree stops here, since maxCoeff must not be called on a matrix without
    // entries.
    if (A.size() == 0) return;
    EXPECT_LE((A.cast<double>() - expected).cwiseAbs().maxCoeff(), 1e-5 * expected.cwiseAbs().maxCoeff()) << what;
    // With a precision of zero isApprox accepts no difference at all, so the two triangles must
    // agree exactly and not just within the tolerance above.
    EXPECT_TRUE(A.isApprox(A.transpose(), 0.0f)) << what << ": both triangles equal";
}

// Looks entries up by ID through the pedigree's own index, so the expected values don't depend on
// the order the individuals end up in.
float entry(const Pedigree& p, const Eigen::MatrixXf& A, const std::string& a, const std::string& b) {
    return A(p.index.at(a), p.index.at(b));
}

TEST(RelationshipMatrix, SmallPedigreesMatchTheRecursiveDefinition) {
    struct Case {
        const char* name;
        Triples triples;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"one founder", {{"A", "0", "0"}}},
        {"full sibs", {{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "B"}, {"D", "A", "B"}}},
        {"full-sib mating", {{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "B"}, {"D", "A", "B"}, {"E", "C", "D"}}},
        {"parent-offspring mating", {{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "B"}, {"F", "A", "C"}}},
        {"one known parent each side", {{"P", "0", "0"}, {"Q", "0", "0"}, {"S", "P", "0"}, {"T", "0", "Q"}}},
        {"selfing", {{"P", "0", "0"}, {"S", "P", "P"}, {"U", "S", "S"}}},
        {"offspring listed before parents",
         {{"I", "G", "H"}, {"E", "C", "D"}, {"G", "E", "0"}, {"H", "0", "F"}, {"F", "A", "D"}, {"C", "A", "B"},
          {"D", "A", "B"}, {"A", "0", "0"}, {"B", "0", "0"}}},
    };
    for (const auto& c : cases) expect_matches_reference(c.triples, c.name);
}

TEST(RelationshipMatrix, TextbookValues) {
    // A diagonal entry is 1 plus half the relationship between the parents. E has the full sibs C
    // and D as parents, so 1 + 0.5/2 = 1.25; S has F twice, so 1 + 1.25/2 = 1.625. G lacks a dam
    // and therefore stays at 1.
    const Pedigree ped = prepare_pedigree({{"A", "0", "0"},
                                           {"B", "0", "0"},
                                           {"C", "A", "B"},
                                           {"D", "A", "B"},
                                           {"E", "C", "D"},
                                           {"F", "A", "C"},
                                           {"G", "C", "0"},
                                           {"S", "F", "F"}});
    const Eigen::MatrixXf A = build_relationship_matrix(ped);
    EXPECT_FLOAT_EQ(entry(ped, A, "C", "D"), 0.5f);
    EXPECT_FLOAT_EQ(entry(ped, A, "C", "C"), 1.0f);
    EXPECT_FLOAT_EQ(entry(ped, A, "A", "C"), 0.5f);
    EXPECT_FLOAT_EQ(entry(ped, A, "E", "E"), 1.25f);  // full-sib mating
    EXPECT_FLOAT_EQ(entry(ped, A, "F", "F"), 1.25f);  // parent-offspring mating
    EXPECT_FLOAT_EQ(entry(ped, A, "G", "C"), 0.5f);   // one known parent: A(G, C) = A(C, C) / 2
    EXPECT_FLOAT_EQ(entry(ped, A, "G", "G"), 1.0f);
    EXPECT_FLOAT_EQ(entry(ped, A, "S", "S"), 1.0f + 0.5f * 1.25f);  // selfing of an inbred parent
    const Pedigree none = prepare_pedigree({});
    EXPECT_EQ(build_relationship_matrix(none).size(), 0);
}

TEST(RelationshipMatrix, RandomPedigreeReadFromAShuffledFile) {
    // 240 individuals over overlapping generations with unknown parents and
    // matings between relatives; the file lists them in random order.
    Triples triples;
    for (const auto& r : pedref::random_pedigree(240, 12, 10, 7919, "x")) triples.emplace_back(r.id, r.sire, r.dam);
    std::mt19937_64 rng(7919);
    // Only the copy is shuffled. The reference is built from the untouched triples, so it owes
    // nothing to the file or its reader.
    std::vector<PedigreeTriple> shuffled = triples;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::string content = "ID Sire Dam\n";
    // Unknown sires are written as NA and unknown dams as 0, with a tab and a space as separators,
    // so both codes have to be understood while loading to match the reference.
    for (const auto& [id, s, d] : shuffled) content += id + "\t" + (s == "0" ? "NA" : s) + " " + d + "\n";

    testutil::TempDir dir;
    testutil::write_file(dir.file("ped.txt"), content);
    std::ostringstream captured;
    // Whatever is printed to std::cout during loading is kept out of the test output; the old
    // buffer goes back before captured is destroyed.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    Logger log(dir.file("run.log"));
    const Pedigree ped = load_pedigree_from_file(dir.file("ped.txt"), log);
    std::cout.rdbuf(old);

    const Eigen::MatrixXf A = build_relationship_matrix(ped);
    pedref::RecursiveA ref(reference_parents(triples));
    const Eigen::MatrixXd expected = ref.matrix(ped.ids);
    // Without inbreeding every diagonal would be 1, and the comparison below would say nothing
    // about the term that adds half the parents' relationship.
    EXPECT_GT(expected.diagonal().maxCoeff(), 1.05) << "the fixture should hold inbred individuals";
    EXPECT_LE((A.cast<double>() - expected).cwiseAbs().maxCoeff(), 1e-5);
}

}  // namespace

}  // namespace quennix
