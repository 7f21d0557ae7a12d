// Relationships among chosen individuals and inbreeding coefficients, without a
// matrix over the whole pedigree, against the recursive definition of A.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "pedigree/genotyped_relationships.h"
#include "pedigree/inbreeding.h"
#include "pedigree/pedigree_reference.h"

namespace quennix {

namespace {

// A random inbred pedigree in parents-first order with some selfing, as parent
// positions and as the reference's string parents.
struct Positions {
    // Entry i of ids, sire and dam describes one individual; a parent is a position below i, or -1
    // when unknown.
    std::vector<std::string> ids;
    std::vector<std::int32_t> sire, dam;
    std::map<std::string, pedref::Parents> parents;
};

// The generator lists parents before offspring, so each parent's position is already in the map
// when at.at looks it up; an ID out of order would throw instead of giving a wrong position.
Positions inbred_pedigree(int n, std::uint64_t seed) {
    Positions p;
    std::map<std::string, std::int32_t> at;
    int k = 0;
    for (auto row : pedref::random_pedigree(n, 8, 6, seed, "p")) {
        // Rows 40, 81, 122 and so on become selfed unless the sire is unknown; this must precede
        // the lines below so that both forms of the pedigree get the changed dam.
        if (k % 41 == 40 && row.sire != "0") row.dam = row.sire;  // selfing
        auto pos = [&at](const std::string& id) { return id == "0" ? -1 : at.at(id); };
        p.sire.push_back(pos(row.sire));
        p.dam.push_back(pos(row.dam));
        // The reference marks an unknown parent by an empty string, not by -1 or "0".
        p.parents[row.id] = {row.sire == "0" ? "" : row.sire, row.dam == "0" ? "" : row.dam};
        at[row.id] = k++;
        p.ids.push_back(row.id);
    }
    return p;
}

TEST(GenotypedRelationships, AgreeWithTheRecursiveDefinition) {
    const Positions p = inbred_pedigree(400, 17);
    pedref::RecursiveA reference(p.parents);

    const std::vector<double> F = inbreeding_coefficients(p.sire, p.dam);
    double largest_F = 0.0;
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
        EXPECT_NEAR(F[i], reference.inbreeding(p.ids[i]), 1e-12) << p.ids[i];
        largest_F = std::max(largest_F, F[i]);
    }
    EXPECT_GT(largest_F, 0.25);  // the fixture is inbred enough to matter

    // Targets in no particular order, the youngest and some founders among them,
    // more than one column block and one tile of the result.
    std::vector<std::int64_t> targets = {399, 3, 250, 120, 0, 398, 77, 310};
    for (std::int64_t t = 150; t < 400; t += 9) targets.push_back(t);
    // Adds the odd positions not yet chosen; 77 and 159, for example, are skipped, since a
    // repeated target is refused.
    for (std::int64_t t = 5; t < 400; t += 2)
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
    const Eigen::MatrixXd A22 = relationships_among(p.sire, p.dam, targets);
    std::vector<std::string> target_ids;
    for (const std::int64_t t : targets) target_ids.push_back(p.ids[static_cast<std::size_t>(t)]);
    EXPECT_LT((A22 - reference.matrix(target_ids)).cwiseAbs().maxCoeff(), 1e-12);
    // Exact, not within a tolerance: both triangles must hold the same values.
    EXPECT_EQ((A22 - A22.transpose()).cwiseAbs().maxCoeff(), 0.0);

    EXPECT_EQ(relationships_among(p.sire, p.dam, {}).size(), 0);
}

TEST(GenotypedRelationships, SameBytesForAnyThreadCount) {
    const Positions p = inbred_pedigree(3000, 29);
    std::vector<std::int64_t> targets;
    for (std::int64_t t = 2999; t >= 0; t -= 7) targets.push_back(t);
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    const Eigen::MatrixXd one = relationships_among(p.sire, p.dam, targets);
    const std::vector<double> F_one = inbreeding_coefficients(p.sire, p.dam);
    omp_set_num_threads(4);
    const Eigen::MatrixXd four = relationships_among(p.sire, p.dam, targets);
    const std::vector<double> F_four = inbreeding_coefficients(p.sire, p.dam);
    // Put back before the ASSERT, which on failure leaves the test early and would let later tests
    // run with 4 threads.
    omp_set_num_threads(before);
    ASSERT_EQ(one.size(), four.size());
    // Comparing bytes is stricter than comparing doubles, as it also tells 0.0 from -0.0.
    EXPECT_EQ(std::memcmp(one.data(), four.data(), sizeof(double) * static_cast<std::size_t>(one.size())), 0);
    EXPECT_EQ(F_one, F_four);
}

TEST(GenotypedRelationships, RejectsBadTargetsAndOrders) {
    // Two founders at 0 and 1 and their offspring at 2, so valid targets are 0 to 2.
    const std::vector<std::int32_t> sire = {-1, -1, 0}, dam = {-1, -1, 1};
    EXPECT_THROW(relationships_among(sire, dam, {2, 2}), std::invalid_argument);
    EXPECT_THROW(relationships_among(sire, dam, {3}), std::invalid_argument);
    EXPECT_THROW(relationships_among(sire, dam, {-1}), std::invalid_argument);
    // Individual 1 names position 2 as its sire, which breaks the parents-first order.
    EXPECT_THROW(relationships_among({-1, 2, -1}, {-1, -1, -1}, {1}), std::invalid_argument);
    // Individual 1 is its own sire.
    EXPECT_THROW(inbreeding_coefficients({-1, 1}, {-1, -1}), std::invalid_argument);
}

}  // namespace

}  // namespace quennix
