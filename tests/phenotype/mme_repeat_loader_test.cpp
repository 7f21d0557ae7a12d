// The loaders of the MME models with a second random effect: repeated records
// kept in table order with the animal as its own level, maternal records kept
// once per animal with the dam as level, and their counts and fatal ends.
#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.h"
#include "phenotype/mme_repeat_loader.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::TempDir;

// Columns count from zero, so the call takes column 2 as trait, column 1 as factor and column 3 as
// covariate. Four of the seven rows survive: x is outside the ID list, one row of a lacks its
// factor, and the last row has no ID.
TEST(MMERepeatLoader, RepeatedRecordsInTableOrder) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    testutil::write_file(path,
                         "ID\tparity\ty\tage\n"
                         "c\t1\t3.0\t10\n"
                         "a\t1\t1.0\t20\n"
                         "x\t1\t5.0\t1\n"   // not in the inverse
                         "c\t2\t4.0\t30\n"
                         "a\tNA\t2.0\t30\n"  // missing factor
                         "c\t3\t5.0\t40\n"
                         "NA\t1\t1.0\t1\n");
    std::ostringstream out;
    const DataPackRepeat1 pack =
        read_repeatability_with_covars_allow_missing(path, {"a", "b", "c"}, 2, {1}, {3}, out);
    EXPECT_EQ(pack.nobs, 4);
    // The accepted rows are c, a, c, c, and the ID list puts a at 0 and c at 2. The second effect
    // belongs to the animal itself, so its level indices repeat the animal indices.
    EXPECT_EQ(pack.rec_animal, (std::vector<std::int32_t>{2, 0, 2, 2}));
    EXPECT_EQ(pack.rec_level, pack.rec_animal);
    // First appearance in the table, not ID order.
    EXPECT_EQ(pack.used_animals, (std::vector<std::int32_t>{2, 0}));
    EXPECT_EQ(pack.used_levels, pack.used_animals);
    // Counts are indexed by position in the ID list, unlike used_animals: a has 1 record, b keeps
    // a zero entry and c has 3.
    EXPECT_EQ(pack.animal_nrec, (std::vector<std::int32_t>{1, 0, 3}));
    EXPECT_EQ(pack.level_nrec, pack.animal_nrec);
    EXPECT_EQ(pack.y, Eigen::Vector4d(3, 1, 4, 5));
    EXPECT_EQ(pack.second_name, "PermanentEnv");
    EXPECT_FALSE(pack.maternal_genetic);
    EXPECT_EQ(pack.p, 4);  // intercept, parity 2 and 3, age
    const std::string text = out.str();
    EXPECT_NE(text.find("⚠️ Skipped 2 missing/invalid rows\n"), std::string::npos) << text;
    EXPECT_NE(text.find("⚠️ Skipped 1 ids not in Ainv\n"), std::string::npos);
    // The additional records are those beyond the first of each animal: 4 records less 2 animals
    // gives 2.
    EXPECT_NE(text.find("ℹ️ Kept 2 additional repeat records for repeatability model\n"), std::string::npos);
    EXPECT_NE(text.find("✓ Valid repeat records: nobs=4\n✓ Animals with records: M=2\n"), std::string::npos);

    // One row per animal: no "Kept" line.
    testutil::write_file(path, "ID\ty\na\t1\nb\t2\n");
    // A fresh stream is needed here, since the first one already holds a "Kept" line and the
    // search below would find it.
    std::ostringstream once;
    read_repeatability_with_covars_allow_missing(path, {"a", "b"}, 1, {}, {}, once);
    EXPECT_EQ(once.str().find("ℹ️ Kept"), std::string::npos);
}

// The trait is column 2 and the dam column 1. An unusable row does not claim its animal: k2 fails
// on its NA trait first, and its later row with 2.0 is still taken.
TEST(MMERepeatLoader, MaternalRecordsOncePerAnimalWithTheirDams) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    testutil::write_file(path,
                         "ID\tdam\ty\therd\n"
                         "k3\tm1\t3.0\tH1\n"
                         "k1\tm1\t1.0\tH2\n"
                         "k1\tm2\t9.0\tH1\n"   // duplicate: first row stays
                         "k2\tm2\tNA\tH1\n"    // unusable trait: missing/invalid
                         "k2\t0\t2.0\tH1\n"    // dam "0": no incidence
                         "k4\tzz\t4.0\tH1\n"   // dam not among the IDs
                         "k5\tm2\t5.0\tNA\n"   // missing factor
                         "k5\tm2\t6.0\n");     // factor column beyond the cells
    const std::vector<std::string> ids = {"m1", "m2", "k1", "k2", "k3", "k4", "k5"};
    std::ostringstream out;
    const DataPackRepeat1 pack =
        read_maternal_env_with_covars_allow_missing(path, ids, 2, 1, {3}, {}, "MaternalEnv", false, out);
    // Records follow the ID list here, not the table: k3 stands first in the file but comes after
    // k1 and k2, so y reads 1, 2, 3, 4.
    EXPECT_EQ(pack.rec_animal, (std::vector<std::int32_t>{2, 3, 4, 5}));
    // Both k1 and k3 have dam m1 at index 0. A record whose dam cannot be matched stays in the
    // data with level -1 instead of being dropped.
    EXPECT_EQ(pack.rec_level, (std::vector<std::int32_t>{0, -1, 0, -1}));
    EXPECT_EQ(pack.y, Eigen::Vector4d(1, 2, 3, 4));
    // m2 is named only in rows that were dropped, so it is no used level although it is in the ID
    // list.
    EXPECT_EQ(pack.used_levels, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(pack.level_nrec[0], 2);
    EXPECT_EQ(pack.second_name, "MaternalEnv");
    const std::string text = out.str();
    EXPECT_NE(text.find("⚠️ Skipped 3 missing/invalid rows\n"), std::string::npos) << text;
    EXPECT_NE(text.find("⚠️ Skipped 1 duplicate offspring records (kept first occurrence)\n"), std::string::npos);
    // The two causes of a -1 level are counted apart: dam "0" of k2 falls under this message, dam
    // zz of k4 under the next.
    EXPECT_NE(text.find("⚠️ 1 rows have missing/unknown dam IDs; MaternalEnv incidence is set to zero\n"),
              std::string::npos);
    EXPECT_NE(text.find("⚠️ 1 rows have dam IDs not found in Ainv IDs; MaternalEnv incidence is set to zero\n"),
              std::string::npos);
    EXPECT_NE(text.find("✓ Dams with records: 1\n"), std::string::npos);

    // This loader takes no effect name or flag from the caller, so the pack itself must carry
    // both.
    const DataPackRepeat1 genetic = read_maternal_genetic_with_covars_allow_missing(path, ids, 2, 1, {3}, {}, out);
    EXPECT_EQ(genetic.second_name, "MaternalGenetic");
    EXPECT_TRUE(genetic.maternal_genetic);
}

TEST(MMERepeatLoader, FatalEnds) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    // Each filter removes one row, q for its ID and a for its trait, so both counts in the message
    // must be 1.
    testutil::write_file(path, "ID\ty\nq\t1\na\tNA\n");
    std::ostringstream out;
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {path, "❎ Error: Repeatability MME phenotype loader: no valid phenotype records remained after filtering "
               "(phenotype file: " + path + ", skipped missing/invalid=1, skipped IDs not in Ainv/Hinv=1)"},
        {dir.file("absent.txt"), "Cannot open " + dir.file("absent.txt")},
    };
    for (const auto& c : cases) {
        try {
            read_repeatability_with_covars_allow_missing(c.file, {"a"}, 1, {}, {}, out);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const FatalInputError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    try {
        // The same table leaves no usable row here either, and the error must carry the effect
        // name passed in.
        read_maternal_env_with_covars_allow_missing(path, {"a"}, 1, 2, {}, {}, "MaternalEnv", false, out);
        ADD_FAILURE();
    } catch (const FatalInputError& e) {
        EXPECT_NE(std::string(e.what()).find("MaternalEnv MME phenotype loader"), std::string::npos);
    }
}

}  // namespace
}  // namespace quennix
