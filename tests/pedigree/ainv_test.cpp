// The sparse A-inverse against the dense inverse of A computed from the recursive
// definition (pedigree_reference.h) where no parent is inbred, against the dense
// factor form T' D^-1 T of Henderson's rules without inbreeding elsewhere, plus
// its entry pattern on small pedigrees.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pedigree/ainv.h"
#include "pedigree/pedigree_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

struct Built {
    SparseInverseF ainv;
    std::vector<std::string> ids;
    std::string out;
};

Built build(const std::vector<PedRow>& rows) {
    std::ostringstream out, err;
    std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
    Built b;
    try {
        const PedigreeMap map = normalize_pedigree(rows);
        b.ainv = build_Ainv_from_pedigree(map, topo_order_ids(map), b.ids, std::cout);
    } catch (...) {
        std::cout.rdbuf(old_out);
        std::cerr.rdbuf(old_err);
        throw;
    }
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    b.out = out.str();
    return b;
}

std::map<std::string, pedref::Parents> reference_parents(const std::vector<PedRow>& rows) {
    std::map<std::string, pedref::Parents> parents;
    auto known = [](const std::string& p) { return is_missing_parent(p) ? std::string() : p; };
    for (const auto& r : rows) parents[r.id] = {known(r.sire), known(r.dam)};
    for (const auto& r : rows)
        for (const std::string& p : {known(r.sire), known(r.dam)})
            if (!p.empty() && !parents.count(p)) parents[p] = {};
    return parents;
}

// Largest |Ainv - inverse(A)| relative to the largest entry of inverse(A).
double inverse_error(const Built& b, const std::vector<PedRow>& rows) {
    pedref::RecursiveA ref(reference_parents(rows));
    const Eigen::MatrixXd A = ref.matrix(b.ids);
    const Eigen::MatrixXd expected = A.inverse();
    const Eigen::MatrixXd got = Eigen::MatrixXd(b.ainv.cast<double>());
    return (got - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

// Largest |Ainv - T' D^-1 T| relative to the largest entry of T' D^-1 T.
double henderson_error(const Built& b, const std::vector<PedRow>& rows) {
    const Eigen::MatrixXd expected = pedref::henderson_inverse(reference_parents(rows), b.ids);
    const Eigen::MatrixXd got = Eigen::MatrixXd(b.ainv.cast<double>());
    return (got - expected).cwiseAbs().maxCoeff() / expected.cwiseAbs().maxCoeff();
}

void expect_sorted_symmetric_storage(const SparseInverseF& m) {
    ASSERT_TRUE(m.isCompressed());
    for (Eigen::Index c = 0; c < m.outerSize(); ++c) {
        Eigen::Index last = -1;
        for (SparseInverseF::InnerIterator it(m, c); it; ++it) {
            EXPECT_GT(it.row(), last);
            last = it.row();
            EXPECT_EQ(m.coeff(c, it.row()), it.value());
        }
    }
}

TEST(Ainv, EntryPatternOfSmallPedigrees) {
    {
        const Built b = build({{"A", "0", "0"}, {"B", "0", "0"}});
        EXPECT_EQ(b.ainv.nonZeros(), 2);
        EXPECT_TRUE(Eigen::MatrixXf(b.ainv).isIdentity(0.0f));
        EXPECT_EQ(b.out, "Finish A sparse inverse matrix construction : 2x2, nnz=2\n");
    }
    {
        const Built b = build({{"C", "A", "B"}});
        EXPECT_EQ(b.ids, (std::vector<std::string>{"A", "B", "C"}));
        Eigen::MatrixXf expected(3, 3);
        expected << 1.5f, 0.5f, -1, 0.5f, 1.5f, -1, -1, -1, 2;
        EXPECT_EQ(Eigen::MatrixXf(b.ainv), expected);
        EXPECT_EQ(b.ainv.nonZeros(), 9);
        expect_sorted_symmetric_storage(b.ainv);
    }
    {
        const Built b = build({{"C", "A", "NA"}});
        Eigen::MatrixXf expected(2, 2);
        expected << 1.0f + static_cast<float>(1.0 / 3.0), static_cast<float>(-2.0 / 3.0),
            static_cast<float>(-2.0 / 3.0), static_cast<float>(4.0 / 3.0);
        EXPECT_EQ(Eigen::MatrixXf(b.ainv), expected);
        EXPECT_EQ(b.ainv.nonZeros(), 4);
    }
    {
        // A parent of many offspring gains 0.5 per offspring with both parents
        // known and 1/3 per offspring with only itself known.
        const Built b = build({{"S", "0", "0"}, {"D", "0", "0"}, {"x", "S", "D"}, {"y", "S", "D"}, {"z", "S", "0"}});
        const auto at = [&](const std::string& id) {
            return static_cast<Eigen::Index>(std::find(b.ids.begin(), b.ids.end(), id) - b.ids.begin());
        };
        EXPECT_NEAR(b.ainv.coeff(at("S"), at("S")), 1.0 + 0.5 + 0.5 + 1.0 / 3.0, 1e-6);
        EXPECT_NEAR(b.ainv.coeff(at("D"), at("D")), 1.0 + 0.5 + 0.5, 1e-6);
        EXPECT_NEAR(b.ainv.coeff(at("S"), at("D")), 0.5 + 0.5, 1e-6);
    }
}

TEST(Ainv, EqualsTheInverseOfAWhereNoParentIsInbred) {
    struct Case {
        const char* name;
        std::vector<PedRow> rows;
    };
    const std::vector<Case> cases = {
        {"three generations with one known parent", {{"C", "A", "B"}, {"F", "A", "0"}, {"G", "F", "C"}, {"H", ".", "F"}}},
        {"selfing of a founder", {{"S", "P", "P"}, {"T", "P", "Q"}}},
        {"listed offspring first with missing codes",
         {{"I", "G", "H"}, {"G", "E", "null"}, {"H", "-", "F"}, {"E", "C", "D"}, {"F", "A", "B"}, {"C", "0", "0"}}},
    };
    for (const auto& c : cases) {
        const Built b = build(c.rows);
        EXPECT_LT(inverse_error(b, c.rows), 2e-6) << c.name;
        expect_sorted_symmetric_storage(b.ainv);
    }
}

TEST(Ainv, InbredPedigreesFollowHendersonsRulesWithoutInbreeding) {
    struct Case {
        const char* name;
        std::vector<PedRow> rows;
    };
    const std::vector<Case> cases = {
        {"full-sib mating", {{"C", "A", "B"}, {"D", "A", "B"}, {"E", "C", "D"}, {"F", "E", "D"}}},
        {"parent-offspring mating and one known parent",
         {{"C", "A", "B"}, {"F", "A", "C"}, {"G", "F", "0"}, {"H", ".", "F"}, {"I", "G", "H"}}},
        {"selfing of a founder and of an inbred individual", {{"S", "P", "P"}, {"U", "S", "S"}, {"V", "U", "S"}}},
    };
    for (const auto& c : cases) {
        const Built b = build(c.rows);
        EXPECT_LT(henderson_error(b, c.rows), 2e-6) << c.name;
        // Not the exact inverse: inbred parents' sampling variances are ignored.
        EXPECT_GT(inverse_error(b, c.rows), 1e-3) << c.name;
        expect_sorted_symmetric_storage(b.ainv);
    }
    // With selfing the parent's term keeps the inverse positive definite.
    const Built selfed = build(cases[2].rows);
    const Eigen::MatrixXd dense = Eigen::MatrixXd(selfed.ainv.cast<double>());
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(dense).eigenvalues().minCoeff(), 0.0);
}

TEST(Ainv, RandomInbredPedigreeFollowsHendersonsRules) {
    std::vector<PedRow> rows;
    for (const auto& r : pedref::random_pedigree(200, 10, 8, 20251, "a")) rows.push_back({r.id, r.sire, r.dam});
    std::mt19937_64 rng(20251);
    std::shuffle(rows.begin(), rows.end(), rng);
    const Built b = build(rows);
    EXPECT_LT(henderson_error(b, rows), 1e-6);
    expect_sorted_symmetric_storage(b.ainv);
}

// The terms of each individual summed in single precision in the order they are
// written down (individual by individual), as one list of triplets would sum them;
// the same bytes for any thread count, from reading the file to the matrix.
TEST(Ainv, SumsInIndividualOrderWithTheSameBytesForAnyThreadCount) {
    // Over a megabyte of file, so the reader works in pieces; a few prolific
    // sires, selfing and one-parent individuals, so positions get many terms.
    testutil::TempDir dir;
    std::string text = "animal sire dam\n";
    std::mt19937_64 rng(4242);
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
        std::string s = "0", d = "0";
        if (i >= 20) {
            s = "animal" + std::to_string(rng() % 5 == 0 ? rng() % 20 : rng() % i);
            d = rng() % 7 == 0 ? "NA" : "animal" + std::to_string(rng() % i);
            if (i % 97 == 0) d = s;
        }
        text += "animal" + std::to_string(i) + "\t" + s + "\t" + d + "\n";
    }
    testutil::write_file(dir.file("ped.txt"), text);

    const int before = omp_get_max_threads();
    std::vector<OrderedPedigree> peds;
    std::vector<SparseInverseF> inverses;
    for (const int threads : {1, 4}) {
        omp_set_num_threads(threads);
        peds.push_back(read_ordered_pedigree(dir.file("ped.txt")));
        inverses.push_back(ainv_from_parent_positions(peds.back().sire, peds.back().dam));
    }
    omp_set_num_threads(before);
    EXPECT_EQ(peds[0].ids, peds[1].ids);
    EXPECT_EQ(peds[0].sire, peds[1].sire);
    const SparseInverseF& one = inverses[0];
    const SparseInverseF& four = inverses[1];
    ASSERT_EQ(one.nonZeros(), four.nonZeros());
    EXPECT_TRUE(std::equal(one.valuePtr(), one.valuePtr() + one.nonZeros(), four.valuePtr()));
    EXPECT_TRUE(std::equal(one.innerIndexPtr(), one.innerIndexPtr() + one.nonZeros(), four.innerIndexPtr()));

    // The same sums from one triplet list in individual order.
    std::vector<Eigen::Triplet<float, std::int32_t>> triplets;
    const auto& sire = peds[0].sire;
    const auto& dam = peds[0].dam;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(sire.size()); ++i) {
        const std::int32_t a = sire[static_cast<std::size_t>(i)], b = dam[static_cast<std::size_t>(i)];
        auto add = [&](std::int32_t r, std::int32_t c, float v) { triplets.emplace_back(r, c, v); };
        if (a < 0 && b < 0) {
            add(i, i, 1.0f);
        } else if (a < 0 || b < 0) {
            const std::int32_t p = a < 0 ? b : a;
            add(i, i, 4.0f / 3.0f), add(i, p, -2.0f / 3.0f), add(p, i, -2.0f / 3.0f), add(p, p, 1.0f / 3.0f);
        } else {
            add(i, i, 2.0f), add(i, a, -1.0f), add(a, i, -1.0f), add(a, a, 0.5f), add(i, b, -1.0f);
            add(b, i, -1.0f), add(b, b, 0.5f), add(a, b, 0.5f), add(b, a, 0.5f);
        }
    }
    SparseInverseF expect(one.rows(), one.cols());
    expect.setFromTriplets(triplets.begin(), triplets.end());
    ASSERT_EQ(expect.nonZeros(), one.nonZeros());
    EXPECT_TRUE(std::equal(expect.valuePtr(), expect.valuePtr() + expect.nonZeros(), one.valuePtr()));
}

TEST(Ainv, FailuresAndUnusualOrders) {
    PedigreeMap map = {{"C", {"A", "0"}}, {"A", {"0", "0"}}};
    std::vector<std::string> ids;
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    EXPECT_THROW(build_Ainv_from_pedigree(map, {"C"}, ids, std::cout),
                 std::runtime_error);  // parent A not in the order
    // An ID of the order without a map entry contributes nothing.
    const SparseInverseF m = build_Ainv_from_pedigree(map, {"A", "C", "X"}, ids, std::cout);
    std::cout.rdbuf(old);
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "C", "X"}));
    EXPECT_EQ(m.rows(), 3);
    EXPECT_EQ(m.col(2).nonZeros(), 0);
    EXPECT_NEAR(m.coeff(1, 1), 4.0 / 3.0, 1e-6);

    // A loop has no parents-first order: it stops the run instead of giving a
    // matrix in some forced order.
    try {
        build({{"B", "A", "0"}, {"A", "B", "0"}, {"Z", "0", "0"}});
        ADD_FAILURE() << "loop accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Pedigree loop: individual A is its own ancestor.");
    }
}

}  // namespace

}  // namespace quennix
