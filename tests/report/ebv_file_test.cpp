/*
 * Writes breeding values to a tab-separated file in a temporary folder and compares the whole text
 * with what is expected. Usable reliability statistics give five columns, and statistics that are
 * absent, marked invalid or too short fall back to two. The remaining tests cover an empty input,
 * a comma locale and the failures, where the exact message matters and bad input must leave no
 * file behind.
 */
#include "report/ebv_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "core/errors.h"
#include "report/locale_guard.h"
#include "test_util.h"

namespace quennix {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> IDS = {"A1", "B22", "C333"};

// The 9.0 entries in column 1 are markers: if the writer read the wrong column or walked the
// matrix in storage order, a 9 would show up in the output.
Eigen::MatrixXd three_values() {
    Eigen::MatrixXd ebv(3, 2);  // only column 0 is written
    ebv << 1.234567891, 9.0, -0.000123456789, 9.0, 1.5e-7, 9.0;
    return ebv;
}

// The three rows cover an ordinary PEV, one slightly below zero as rounding can leave it, and an
// exact zero. Their SEs are sqrt(0.25) = 0.5, NA and 0.
ReliabilityStats three_stats() {
    ReliabilityStats stats;
    stats.valid = true;
    stats.pev = Eigen::Vector3d(0.25, -1e-12, 0.0);
    stats.reliability = Eigen::Vector3d(0.75, 0.00005, 1.0);
    return stats;
}

// Effects carry six significant digits, so 1.234567891 becomes 1.23457 and 1.5e-7 stays in
// exponent form.
const std::string TWO_COLUMNS =
    "Sample_ID\tRan_Effects\n"
    "A1\t1.23457\n"
    "B22\t-0.000123457\n"
    "C333\t1.5e-07\n";

TEST(EbvFile, TwoAndFiveColumns) {
    testutil::TempDir dir;
    const ReliabilityStats stats = three_stats();
    writeRanEffToFile(three_values(), IDS, dir.file("r5.ebv"), &stats);
    // SE = sqrt(PEV); a negative PEV has no SE, written NA.
    EXPECT_EQ(testutil::read_file(dir.file("r5.ebv")),
              "Sample_ID\tRan_Effects\tSE\tPEV\tReliability\n"
              "A1\t1.23457\t0.5\t0.25\t0.75\n"
              "B22\t-0.000123457\tNA\t-1.00000e-12\t5.00000e-05\n"
              "C333\t1.5e-07\t0\t0\t1\n");

    ReliabilityStats invalid = stats;
    invalid.valid = false;
    ReliabilityStats short_pev = stats;
    // Only the length differs from the valid statistics, so this shows that one missing entry
    // drops all three extra columns rather than just the affected row.
    short_pev.pev.conservativeResize(2);
    ReliabilityStats short_reliability = stats;
    short_reliability.reliability.conservativeResize(2);
    const std::pair<const char*, const ReliabilityStats*> two_column_cases[] = {
        {"none", nullptr}, {"not valid", &invalid}, {"one PEV short", &short_pev},
        {"one reliability short", &short_reliability}};
    for (const auto& [what, s] : two_column_cases) {
        writeRanEffToFile(three_values(), IDS, dir.file("r2.ebv"), s);
        EXPECT_EQ(testutil::read_file(dir.file("r2.ebv")), TWO_COLUMNS) << what;
    }
}

TEST(EbvFile, NoIndividualsGiveTheHeaderAlone) {
    testutil::TempDir dir;
    writeRanEffToFile(Eigen::MatrixXd(0, 0), {}, dir.file("empty.ebv"));
    EXPECT_EQ(testutil::read_file(dir.file("empty.ebv")), "Sample_ID\tRan_Effects\n");
}

TEST(EbvFile, IgnoresLocale) {
    testutil::TempDir dir;
    testutil::CommaLocaleGuard comma;
    const ReliabilityStats stats = three_stats();
    Eigen::MatrixXd ebv = three_values();
    // At six significant digits this prints as 123457, long enough for a thousands separator to
    // show if the locale reached the number; the other fields would show a decimal comma.
    ebv(0, 0) = 123456.7;
    writeRanEffToFile(ebv, IDS, dir.file("de.ebv"), &stats);
    EXPECT_EQ(testutil::read_lines(dir.file("de.ebv"))[1], "A1\t123457\t0.5\t0.25\t0.75");
    EXPECT_EQ(testutil::read_lines(dir.file("de.ebv"))[3], "C333\t1.5e-07\t0\t0\t1");
}

TEST(EbvFile, CountMismatchIsAnErrorAndLeavesNoFile) {
    testutil::TempDir dir;
    const std::string path = dir.file("bad.ebv");
    try {
        writeRanEffToFile(Eigen::MatrixXd::Ones(2, 1), IDS, path);
        // Reached only if the call returns without throwing; without it, a missing error would let
        // the test pass.
        ADD_FAILURE() << "no error for 3 IDs and 2 values";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error：sample_ids and ran_eff row number were not matched！");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(EbvFile, ABreedingValueThatIsNotANumberStopsTheRunBeforeTheFileOpens) {
    testutil::TempDir dir;
    Eigen::MatrixXd ebv = three_values();
    // The bad value sits in the second row, so the message has to name B22, and a writer that
    // checked row by row while writing would already have created the file.
    ebv(1, 0) = std::numeric_limits<double>::quiet_NaN();
    const std::string path = dir.file("nan.ebv");
    try {
        writeRanEffToFile(ebv, IDS, path);
        ADD_FAILURE() << "no error for a NaN breeding value";
    } catch (const NumericalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "A breeding value is not a finite number (" + IDS[1] + ")");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(EbvFile, UnwritablePathsAreErrorsNamingThePath) {
    testutil::TempDir dir;
    const std::string missing = dir.file("no_such_folder/r.ebv");
    try {
        writeRanEffToFile(three_values(), IDS, missing);
        ADD_FAILURE() << "no error for a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "无法打开文件 " + missing);
    }
    EXPECT_FALSE(fs::exists(missing));

    // On Linux /dev/full opens normally but refuses data with a no-space error, so this reaches
    // the check after writing instead of the one after opening.
    fs::create_symlink("/dev/full", dir.file("full.ebv"));
    try {
        writeRanEffToFile(three_values(), IDS, dir.file("full.ebv"));
        ADD_FAILURE() << "no error for a full disk";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write output file: " + dir.file("full.ebv"));
    }
}

}  // namespace

}  // namespace quennix
