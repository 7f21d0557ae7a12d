// Seeded damage of valid pedigree and sparse-inverse files against their readers:
// each mutant ends in a result or a clean error, never a crash, a hang or a
// sanitizer report.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "mutation.h"
#include "pedigree/pedigree.h"
#include "pedigree/pedigree_rows.h"
#include "pedigree/sparse_inverse_files.h"
#include "test_util.h"

namespace quennix {

namespace {

constexpr int MUTANTS = testutil::mutant_count(2000);

// a1 and a2 share the sire s1, so a3 is inbred; the row of d2 mixes both unknown codes, NA and 0.
const char* const PEDIGREE =
    "id sire dam\n"
    "s1 0 0\n"
    "d1 0 0\n"
    "d2 NA 0\n"
    "a1 s1 d1\n"
    "a2 s1 d2\n"
    "a3 a1 a2\n"
    "a4 a1 d2\n"
    "a5 a3 a4\n";

TEST(PedigreeMutation, BothPedigreeReadersEndCleanly) {
    testutil::TempDir dir;
    const std::string path = dir.file("ped.txt");
    Logger log(dir.file("ped.log"));
    // Count the mutants that got through each route; if all were refused, the checks on accepted
    // input would never run.
    int dense_read = 0, sparse_read = 0;
    testutil::run_mutants(
        MUTANTS, 31, [&](testutil::MutationRng& rng) { testutil::write_file(path, testutil::mutate(PEDIGREE, rng)); },
        [&] {
            // Each reader on its own: one refusing a mutant says nothing of the other.
            try {
                const Pedigree pedigree = load_pedigree_from_file(path, log);
                // A repeated ID would take one index entry for two positions, leaving index
                // smaller than ids.
                ASSERT_EQ(pedigree.ids.size(), pedigree.index.size());
                ++dense_read;
            } catch (const std::exception&) {
            }
            // Errors from this second route are not caught here but pass out to run_mutants.
            const std::vector<PedRow> rows = read_pedigree_rows(path);
            const PedigreeMap map = normalize_pedigree(rows);
            const std::vector<std::string> order = topo_order_ids(map);
            // The order may be longer than the map, but it must not lose an entry.
            ASSERT_GE(order.size(), map.size());
            ++sparse_read;
        });
    EXPECT_GT(dense_read, 0);
    EXPECT_GT(sparse_read, 0);
}

TEST(PedigreeMutation, SparseInverseReaderEndsCleanly) {
    testutil::TempDir dir;
    SparseInverseF ainv(3, 3);
    ainv.insert(0, 0) = 2.0f;
    ainv.insert(1, 0) = -1.0f;
    ainv.insert(1, 1) = 2.5f;
    ainv.insert(2, 1) = -1.0f;
    ainv.insert(2, 2) = 2.0f;
    ainv.makeCompressed();
    save_Ainv_bin_id(ainv, {"x", "y", "z"}, dir.file("good"), std::cout);
    // The intact bytes are kept in memory, so each mutant starts from the good files and damage
    // does not build up.
    const std::string good_bin = testutil::read_file(dir.file("good.inv.bin"));
    const std::string good_id = testutil::read_file(dir.file("good.inv.id"));
    const std::string prefix = dir.file("m");
    const int errors = testutil::run_mutants(
        MUTANTS, 41,
        [&](testutil::MutationRng& rng) {
            // One file of the pair is damaged per mutant; the other is written afresh, because the
            // previous mutant may have left it damaged.
            const bool bin = rng.below(2) == 0;
            testutil::write_file(prefix + ".inv.bin", bin ? testutil::mutate(good_bin, rng) : good_bin);
            testutil::write_file(prefix + ".inv.id", bin ? good_id : testutil::mutate(good_id, rng));
        },
        [&] {
            const SparseMatrixWithIDs read = readSparseAinvBin(prefix, std::cout);
            ASSERT_EQ(read.matrix.rows(), static_cast<Eigen::Index>(read.ids.size()));
            ASSERT_GT(read.matrix.nonZeros(), 0);
        });
    // With 2000 mutants, more than 200 must end in an error, so a reader that accepts nearly
    // everything fails here.
    EXPECT_GT(errors, MUTANTS / 10);
}

}  // namespace

}  // namespace quennix
