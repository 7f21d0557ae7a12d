/*
 * Pins down how single cells of a tab-separated phenotype table are judged and cleaned, from
 * missing markers and numbers to header labels and group IDs. Each test walks its own table of
 * literal inputs and expected results. Failures in the loops are recorded without stopping, so one
 * run shows each wrong case.
 */
#include "phenotype/cell_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quennix {

namespace {

// No case expects this value, so finding it in the output shows that a refused cell wrote nothing.
const double UNCHANGED = -777.0;

TEST(CellRules, MissingValueMarkers) {
    struct Case {
        const char* cell;
        bool missing;
    };
    // The match is exact and nothing is trimmed: "NA" is missing, while " NA" and "NA " are not.
    const Case cases[] = {{"", true},       {"NA", true},      {"Na", true},    {"NaN", true},  {"N/A", true},
                          {"NULL", true},   {"Missing", true}, {".", true},     {"-", true},    {"nan", true},
                          {" NA", false},   {"NA ", false},    {"n.a.", false}, {"none", false}, {"0", false},
                          {"--", false},    {"NAN1", false},   {"nul", false}};
    for (const auto& c : cases) EXPECT_EQ(isMissingValue(c.cell), c.missing) << "'" << c.cell << "'";
}

TEST(CellRules, NumbersAreWholeFiniteCells) {
    struct Case {
        const char* cell;
        bool ok;
        double value;  // expected value when ok
    };
    // Leading whitespace is accepted, but the number must then reach the end of the cell, so "3.5
    // " fails. Values outside the normal range of a double are refused: 1e999 overflows, 1e-400
    // vanishes and 1e-310 is subnormal.
    const Case cases[] = {
        {"3.5", true, 3.5},     {" 3.5", true, 3.5},    {"\t\n-2", true, -2.0},   {"1e5", true, 1e5},
        {"+2", true, 2.0},      {"-.5e1", true, -5.0},  {"5.", true, 5.0},        {"1E-3", true, 1e-3},
        {"0x10", true, 16.0},   {"-0x1p3", true, -8.0}, {"1.7976931348623157e308", true, 1.7976931348623157e308},
        {"3.5 ", false, 0},     {"12abc", false, 0},    {"", false, 0},           {"NA", false, 0},
        {"NaN", false, 0},      {"1e999", false, 0},    {"-1e999", false, 0},     {"1e-400", false, 0},
        {"1e-310", false, 0},   {"inf", false, 0},      {"-Infinity", false, 0},  {"nan(1)", false, 0},
        {"+-1", false, 0},      {"--1", false, 0},      {"++1", false, 0},        {"+", false, 0},
        {"1e", false, 0},       {"0x", false, 0},       {"0x-1", false, 0},       {"3,5", false, 0},
        {"1 2", false, 0},      {" ", false, 0},
    };
    for (const auto& c : cases) {
        double out = UNCHANGED;
        EXPECT_EQ(safeStringToDouble(c.cell, out), c.ok) << "'" << c.cell << "'";
        if (c.ok)
            EXPECT_EQ(out, c.value) << "'" << c.cell << "'";
        else
            EXPECT_EQ(out, UNCHANGED) << "'" << c.cell << "'";
    }
    // -0 compares equal to 0, so only the sign bit shows that the sign survived.
    double zero = UNCHANGED;
    ASSERT_TRUE(safeStringToDouble("-0", zero));
    EXPECT_TRUE(zero == 0.0 && std::signbit(zero));
}

TEST(CellRules, SplitTabKeepsPositions) {
    using V = std::vector<std::string>;
    struct Case {
        std::string line;
        V cells;
    };
    // Spaces around a cell are trimmed but a carriage return stays. One empty cell after the last
    // tab is dropped: "a\t" gives one cell, "a\t\t" two.
    const Case cases[] = {
        {"a\t\tb", {"a", "", "b"}},  {"\ta", {"", "a"}},          {"a\t", {"a"}},
        {"", {}},                    {" a \t b ", {"a", "b"}},    {"a\tb\r", {"a", "b\r"}},
        {"a b", {"a b"}},            {"a\t  \tc", {"a", "", "c"}}, {"\t", {""}},
        {"a\t\t", {"a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_tab(c.line), c.cells) << "'" << c.line << "'";
}

TEST(CellRules, HeaderLabelsAndCovariateNames) {
    EXPECT_EQ(sanitized_header_labels("ID\tbody weight\t herd \r"),
              (std::vector<std::string>{"ID", "body_weight", "herd"}));
    EXPECT_EQ(sanitized_header_labels("a\f\vb\t \t"), (std::vector<std::string>{"a__b", ""}));

    const std::vector<std::string> header{"ID", "y", "parity class", "   ", "Herd"};
    struct Case {
        const std::vector<std::string>* labels;
        int column;
        const char* base;
        const char* expected;
    };
    const std::vector<std::string> none;
    // Columns count from 0 but generated names from 1, so column 2 gives Covar_3. That name is the
    // fallback for an absent header, a blank label and an index outside the header.
    const Case cases[] = {
        {&none, 0, "QCovar", "QCovar_1"},   {&none, 2, "Covar", "Covar_3"},   {&header, 2, "Covar", "parity_class"},
        {&header, 3, "Covar", "Covar_4"},   {&header, 4, "QCovar", "Herd"},   {&header, 5, "QCovar", "QCovar_6"},
        {&header, -1, "Covar", "Covar_0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(covariate_label_from_header(*c.labels, c.column, c.base), c.expected) << c.column;
}

TEST(CellRules, GroupIdNormalisation) {
    struct Case {
        const char* value;
        const char* expected;
    };
    // Trimming comes before the missing-value test here, so " null " becomes empty. A lone 0 also
    // means no group, but "00" and "0.0" remain IDs.
    const Case cases[] = {{"  D17 ", "D17"}, {"0", ""},   {" 0 ", ""},      {"NA", ""},  {".", ""},
                          {"", ""},          {"\t", ""},  {"00", "00"},     {"0.0", "0.0"}, {"\r\nd 1\v", "d 1"},
                          {" null ", ""}};
    for (const auto& c : cases) EXPECT_EQ(normalize_random_effect_group_id(c.value), c.expected) << c.value;
}

}  // namespace

}  // namespace quennix
