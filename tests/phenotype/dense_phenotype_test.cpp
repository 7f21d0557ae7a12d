#include "phenotype/dense_phenotype.h"

#include <gtest/gtest.h>

#include <clocale>
#include <iostream>
#include <locale>

#include "core/errors.h"
#include "test_util.h"

namespace quennix {

namespace {

using Ids = std::vector<std::string>;
using Cols = std::vector<int>;

std::string fixture(const std::string& name) { return testutil::data_path("phenotype/" + name); }

// One call of the reader with both standard streams captured; a fatal input error
// is caught and kept, so each test can look at the message and the output together.
struct ReadRun {
    DensePhenotype result;
    bool fatal = false;
    std::string fatal_message;
    int fatal_status = 0;
    std::string out, err;
};

ReadRun read(const std::string& path, int trait, const Cols& factors, const Cols& qcovars,
             const std::unordered_set<std::string>& kinship, bool repeats = false) {
    ReadRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        run.result = readPhenotype(path, trait, factors, qcovars, kinship, repeats, ConsoleStreams{std::cout,
            std::cerr});
    } catch (const FatalInputError& e) {
        run.fatal = true;
        run.fatal_message = e.what();
        run.fatal_status = e.exit_status();
    }
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

Eigen::MatrixXd column(std::initializer_list<double> values) {
    Eigen::MatrixXd m(static_cast<Eigen::Index>(values.size()), 1);
    Eigen::Index i = 0;
    for (double v : values) m(i++, 0) = v;
    return m;
}

const std::unordered_set<std::string> KIN_A{"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"};

// factors.txt, worked by hand: X9 is not a kinship ID (its level E makes no column),
// A4 misses its covariate (level D makes none either); herd levels in order of first
// appearance among kept records are B, A, C; sex has the single level M.
void expect_factor_fixture_designs(const DensePhenotype& r) {
    const auto& [y, X_dummy, X_full, ids, dummy_names, full_names] = r;
    EXPECT_EQ(ids, (Ids{"A1", "A2", "A3", "A5"}));
    EXPECT_EQ(y, column({10.5, 11.0, 9.5, 7.25}));
    Eigen::MatrixXd dummy(4, 6), full(4, 4);
    dummy << 1, 1, 0, 0, 1, 3.0,  //
        1, 0, 1, 0, 1, 4.5,       //
        1, 1, 0, 0, 1, 2.0,       //
        1, 0, 0, 1, 1, -10.0;
    full << 1, 0, 0, 3.0,  //
        1, 1, 0, 4.5,      //
        1, 0, 0, 2.0,      //
        1, 0, 1, -10.0;
    EXPECT_EQ(X_dummy, dummy);
    EXPECT_EQ(X_full, full);
    (void)dummy_names;
    (void)full_names;
}

TEST(ReadPhenotype, FactorLevelsInFirstAppearanceOrderWithReferenceDropped) {
    const ReadRun run = read(fixture("factors.txt"), 1, {2, 3}, {4}, KIN_A);
    ASSERT_FALSE(run.fatal) << run.fatal_message;
    expect_factor_fixture_designs(run.result);
    EXPECT_EQ(std::get<4>(run.result), (Ids{"Intercept", "Covar_3_B", "Covar_3_A", "Covar_3_C", "Covar_4_M", "QCovar_5"}));
    EXPECT_EQ(std::get<5>(run.result), (Ids{"Intercept", "Covar_3_A", "Covar_3_C", "QCovar_5"}));
    EXPECT_EQ(run.out,
              "⚠️  Skipped 1 samples with missing covariate values\n"
              "⚠️  Skipped 1 samples not found in kinship matrix\n");
    EXPECT_EQ(run.err, "⚠️  Covariate column 4 has only 1 level after filtering; it will be dropped.\n");
}

TEST(ReadPhenotype, HeaderRowGivesLabelsAndSameRecords) {
    const ReadRun run = read(fixture("factors_header.txt"), 1, {2, 3}, {4}, KIN_A);
    ASSERT_FALSE(run.fatal) << run.fatal_message;
    expect_factor_fixture_designs(run.result);
    EXPECT_EQ(std::get<4>(run.result),
              (Ids{"Intercept", "herd_B", "herd_A", "herd_C", "sex_class_M", "herd_size"}));
    EXPECT_EQ(std::get<5>(run.result), (Ids{"Intercept", "herd_A", "herd_C", "herd_size"}));
}

// The first non-empty line is a header by its first word (any case) or by a trait
// cell that is not a number; only that line is ever tested.
TEST(ReadPhenotype, HeaderDetection) {
    const std::string body = testutil::read_file(fixture("factors.txt"));
    struct Case {
        std::string first_line;  // prepended to factors.txt; empty for none
        bool header;
    };
    const Case cases[] = {
        {"", false},
        {"id\tt\th\ts\tq\n", true},
        {"IID\t1.0\th\ts\tq\n", true},  // header word even with a numeric trait cell
        {"Sample\tt\th\ts\tq\n", true},
        {"TAXA\tt\th\ts\tq\n", true},
        {"name\tt\th\ts\tq\n", true},
        {"Line\tt\th\ts\tq\n", true},
        {"\n\nA4\tNA\tZ\tM\t1\n", true},    // trait NA on the first non-empty line: header, not a record
        {"A4\tweight\tZ\tM\t1\n", true},  // trait cell not a number
        {"A4\tinf\tZ\tM\t1\n", true},     // infinity is not a valid trait value
        {"IDs\t5.0\tZ\tM\t1\n", false},   // a record of an unknown ID
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("t.txt");
        testutil::write_file(path, c.first_line + body);
        const ReadRun run = read(path, 1, {2, 3}, {4}, KIN_A);
        ASSERT_FALSE(run.fatal) << run.fatal_message;
        expect_factor_fixture_designs(run.result);
        const std::string not_found = c.first_line.empty() || c.header ? "1" : "2";
        EXPECT_EQ(run.out, "⚠️  Skipped 1 samples with missing covariate values\n⚠️  Skipped " + not_found +
                               " samples not found in kinship matrix\n")
            << c.first_line;
        const bool labelled = std::get<4>(run.result)[1] != "Covar_3_B";
        EXPECT_EQ(labelled, c.header) << c.first_line;
    }
}

TEST(ReadPhenotype, CarriageReturnsAreRemovedEverywhere) {
    const std::string lf = testutil::read_file(fixture("factors_header.txt"));
    std::string crlf;
    for (char c : lf) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    std::string stray = crlf;
    stray.insert(stray.find("\tB\t") + 2, "\r");  // a CR inside a level cell
    stray.insert(stray.find("4.5"), "\r");         // and inside a covariate value
    stray = "\r\n" + stray;                         // a line that is only a CR is empty
    testutil::TempDir dir;
    for (const std::string& content : {crlf, stray}) {
        const std::string path = dir.file("crlf.txt");
        testutil::write_file(path, content);
        const ReadRun run = read(path, 1, {2, 3}, {4}, KIN_A);
        ASSERT_FALSE(run.fatal) << run.fatal_message;
        expect_factor_fixture_designs(run.result);
        EXPECT_EQ(std::get<4>(run.result),
                  (Ids{"Intercept", "herd_B", "herd_A", "herd_C", "sex_class_M", "herd_size"}));
    }
}

// Empty lines count in the line numbers; invalid and infinite values warn and skip;
// records with a missing ID are dropped without a count.
TEST(ReadPhenotype, InvalidValuesWarnWithFileLineNumbers) {
    const ReadRun run = read(fixture("line_numbers.txt"), 1, {}, {2}, KIN_A);
    ASSERT_FALSE(run.fatal) << run.fatal_message;
    EXPECT_EQ(std::get<3>(run.result), (Ids{"A1", "A2", "A8"}));
    EXPECT_EQ(std::get<0>(run.result), column({1.0, 2.0, -5.0}));
    Eigen::MatrixXd X(3, 2);
    X << 1, 2, 1, 3, 1, 2;
    EXPECT_EQ(std::get<1>(run.result), X);
    EXPECT_EQ(std::get<2>(run.result), X);
    EXPECT_EQ(std::get<5>(run.result), (Ids{"Intercept", "QCovar_3"}));
    EXPECT_EQ(run.err,
              "⚠️  Warning: Line 5 - Invalid phenotype value 'abc' for sample A3, skipping...\n"
              "⚠️  Warning: Line 6 - Invalid phenotype value 'inf' for sample A4, skipping...\n"
              "⚠️  Warning: Line 7 - Invalid phenotype value '1e999' for sample A5, skipping...\n"
              "⚠️  Warning: Line 8 - Invalid quantitative covariate value '1e999' for sample A6, skipping...\n"
              "⚠️  Warning: Line 10 - Invalid quantitative covariate value 'x2' for sample A7, skipping...\n");
    EXPECT_EQ(run.out,
              "⚠️  Skipped 3 samples with missing phenotype values\n"
              "⚠️  Skipped 2 samples with missing covariate values\n");
}

TEST(ReadPhenotype, DuplicatesVersusRepeats) {
    const ReadRun first_only = read(fixture("repeats.txt"), 1, {}, {}, KIN_A, false);
    ASSERT_FALSE(first_only.fatal);
    // A2's first record lacks its trait, so its later complete record is no duplicate.
    EXPECT_EQ(std::get<3>(first_only.result), (Ids{"A1", "A2", "A3"}));
    EXPECT_EQ(std::get<0>(first_only.result), column({1.0, 5.0, 7.0}));
    EXPECT_EQ(first_only.out,
              "⚠️  Skipped 1 samples with missing phenotype values\n"
              "⚠️  Skipped 2 duplicate records (kept first occurrence)\n");

    const ReadRun all = read(fixture("repeats.txt"), 1, {}, {}, KIN_A, true);
    ASSERT_FALSE(all.fatal);
    EXPECT_EQ(std::get<3>(all.result), (Ids{"A1", "A1", "A2", "A3", "A1"}));
    EXPECT_EQ(std::get<0>(all.result), column({1.0, 2.0, 5.0, 7.0, 3.0}));
    EXPECT_EQ(std::get<2>(all.result), Eigen::MatrixXd::Ones(5, 1));
    EXPECT_EQ(all.out,
              "⚠️  Skipped 1 samples with missing phenotype values\n"
              "ℹ️  Kept 2 additional repeat records for repeatability model\n");
}

TEST(ReadPhenotype, ColumnPastTheFirstLineIsFatal) {
    struct Case {
        int trait;
        Cols factors, qcovars;
        const char* message;
    };
    const Case cases[] = {
        {3, {}, {}, "❎ Error: Phenotype column index 4 is out of bounds (file has 3 columns)"},
        {-1, {}, {}, "❎ Error: Phenotype column index 0 is out of bounds (file has 3 columns)"},
        {1, {2, 3}, {}, "❎ Error: Covariate column index 4 is out of bounds (file has 3 columns)"},
        {1, {}, {4}, "❎ Error: Quantitative covariate column index 5 is out of bounds (file has 3 columns)"},
        {9, {7}, {8}, "❎ Error: Phenotype column index 10 is out of bounds (file has 3 columns)"},
        {1, {5}, {-1}, "❎ Error: Covariate column index 6 is out of bounds (file has 3 columns)"},
    };
    for (const auto& c : cases) {
        const ReadRun run = read(fixture("short_first_line.txt"), c.trait, c.factors, c.qcovars, KIN_A);
        ASSERT_TRUE(run.fatal) << c.message;
        EXPECT_EQ(run.fatal_message, c.message);
        EXPECT_EQ(run.fatal_status, 1);
        EXPECT_EQ(run.out, "");
    }
    // Inside the first line every later line may be shorter or longer.
    const ReadRun ok = read(fixture("short_first_line.txt"), 1, {2}, {}, KIN_A);
    ASSERT_FALSE(ok.fatal) << ok.fatal_message;
    EXPECT_EQ(std::get<5>(ok.result), (Ids{"Intercept", "Covar_3_y"}));
}

TEST(ReadPhenotype, NoRecordMatchingTheKinshipIsFatal) {
    const ReadRun run = read(fixture("factors.txt"), 1, {2}, {4}, {"Z1", "a1"});
    ASSERT_TRUE(run.fatal);
    EXPECT_EQ(run.fatal_message, "❎ Error: No valid samples found after filtering!");
    EXPECT_EQ(run.fatal_status, 1);
    EXPECT_EQ(run.out, "⚠️  Skipped 6 samples not found in kinship matrix\n");

    testutil::TempDir dir;
    const std::string empty = dir.file("empty.txt");
    testutil::write_file(empty, "\n\r\n");
    EXPECT_EQ(read(empty, 1, {}, {}, KIN_A).fatal_message, "❎ Error: No valid samples found after filtering!");
}

TEST(ReadPhenotype, UnreadableFileIsFatal) {
    testutil::TempDir dir;
    for (const std::string& path : {dir.file("absent.txt"), dir.path().string()}) {
        const ReadRun run = read(path, 1, {}, {}, KIN_A);
        ASSERT_TRUE(run.fatal) << path;
        EXPECT_EQ(run.fatal_message, "Could not open the phenotype file: " + path);
        EXPECT_EQ(run.fatal_status, 1);
    }
}

// A decimal comma in the process locale must not change how cells are read.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\1"; }
};

TEST(ReadPhenotype, IndependentOfTheProcessLocale) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    std::string previous_c = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(LC_ALL, name)) break;
    const ReadRun run = read(fixture("line_numbers.txt"), 1, {}, {2}, KIN_A);
    std::setlocale(LC_ALL, previous_c.c_str());
    std::locale::global(previous);
    ASSERT_FALSE(run.fatal) << run.fatal_message;
    EXPECT_EQ(std::get<0>(run.result), column({1.0, 2.0, -5.0}));
    EXPECT_NE(run.err.find("Line 10 - "), std::string::npos);
}

}  // namespace

}  // namespace quennix
