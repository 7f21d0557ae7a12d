// The single-trait MME phenotype loader: records matched to the inverse's IDs in
// animal order, the last usable row of an animal kept, the trait variance over
// every accepted row, factor levels ordered by bytes with the smallest as
// reference, and the fatal end when nothing remains.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "core/errors.h"
#include "phenotype/mme_loader.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::TempDir;

TEST(MMEUniLoader, RecordsDesignAndCounts) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    testutil::write_file(path,
                         "ID\ttrait\tbatch\tage in days\r\n"
                         "c\t3.0\t9\t10\r\n"
                         "a\t1.0\t10\t20\n"
                         "\n"
                         "x\t5.0\t9\t1\n"         // not in the inverse
                         "NA\t5.0\t9\t1\n"        // missing ID
                         "b\tNA\t9\t1\n"          // missing trait
                         "b\t2.0\t\t1\n"          // missing factor
                         "a\t4.0\t9\t30\n"        // replaces a's first row
                         "a\tbad\t9\t30\n");      // unusable: a keeps 4.0
    const std::vector<std::string> ids = {"a", "b", "c", "d"};
    const DataPack1 pack = read_uni_with_covars_allow_missing(path, ids, 1, {2}, {3}, std::cout);
    EXPECT_EQ(pack.N, 4);
    EXPECT_EQ(pack.nobs, 2);
    EXPECT_EQ(pack.rec_animal, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(pack.used_animals, pack.rec_animal);
    EXPECT_EQ(pack.animal_rec, (std::vector<std::int32_t>{0, -1, 1, -1}));
    EXPECT_EQ(pack.y, Eigen::Vector2d(4.0, 3.0));
    // Variance over the three accepted rows 3, 1, 4.
    EXPECT_NEAR(pack.var_y, 7.0 / 3.0, 1e-12);
    // Both records now have level 9, so the factor adds no column.
    EXPECT_EQ(pack.p, 2);
    EXPECT_EQ(pack.beta_names, (std::vector<std::string>{"Intercept", "age_in_days"}));
    EXPECT_EQ(Eigen::MatrixXd(pack.X), (Eigen::Matrix2d() << 1, 30, 1, 10).finished());
}

TEST(MMEUniLoader, LevelsInByteOrderWithTheSmallestAsReference) {
    std::vector<std::string> factors = {"9", "10", "B", "a", "10"};
    const MMEFixedDesign d = build_mme_fixed_design({"ID", "y", "grp"}, {2}, {}, factors, {}, 5);
    // "10" < "9" < "B" < "a": "10" is the reference.
    EXPECT_EQ(d.names, (std::vector<std::string>{"Intercept", "grp_9", "grp_B", "grp_a"}));
    Eigen::MatrixXd expected(5, 4);
    expected << 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0;
    EXPECT_EQ(Eigen::MatrixXd(d.X), expected);
    // Without a header label the names fall back to the column number.
    EXPECT_EQ(build_mme_fixed_design({}, {2}, {3}, {"u", "v"}, {0.0, 1.5}, 2).names,
              (std::vector<std::string>{"Intercept", "Covar_3_v", "QCovar_4"}));
}

TEST(MMEUniLoader, NothingUsableEndsTheRunWithTheCounts) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    testutil::write_file(path, "ID\ttrait\nq\t1\nNA\t2\n");
    try {
        read_uni_with_covars_allow_missing(path, {"a"}, 1, {}, {}, std::cout);
        FAIL() << "expected FatalInputError";
    } catch (const FatalInputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "❎ Error: Univariate MME phenotype loader: no valid phenotype records remained after filtering "
                  "(phenotype file: " + path + ", skipped missing/invalid=1, skipped IDs not in Ainv/Hinv=1)");
    }
    EXPECT_THROW(read_uni_with_covars_allow_missing(dir.file("none.txt"), {"a"}, 1, {}, {}, std::cout),
                 FatalInputError);
    EXPECT_EQ(mme_trait_variance({5.0}), 1.0);
}

}  // namespace
}  // namespace quennix
