/*
 * These tests pin the exact text that the report helpers produce: formatted numbers, convergence
 * and method labels, and the standard result header. Number and label checks run through tables of
 * inputs and expected strings, while header and breakdown checks write to a string stream and
 * compare it. The header takes its command and run time from process-wide globals, so those tests
 * install a guard first, which puts the old values back at scope exit. One test also redirects
 * std::cout to see what the logger prints.
 */
#include "report/result_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>

#include "core/run_info.h"
#include "core/run_log.h"
#include "report/locale_guard.h"
#include "test_util.h"

namespace quennix {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// One table row: the input and the exact text expected for it. The same type serves all three
// formatters, each with its own table.
struct NumberCase {
    double x;
    const char* text;
};

// Non-zero magnitudes below 0.0001 take scientific form with five decimals, so 0.00005 gives
// 5.00000e-05, while 0.0001 itself stays plain. Larger values keep six significant digits without
// trailing zeros, so 1234.5678 becomes 1234.57. Zero is exempt from the small-value rule, and NaN
// and both infinities become NA.
const NumberCase RESULT_NUMBER_CASES[] = {
    {0.0, "0"},           {0.00005, "5.00000e-05"},  {-0.00005, "-5.00000e-05"}, {1.23456789e-5, "1.23457e-05"},
    {0.0001, "0.0001"},   {0.5, "0.5"},              {2.0, "2"},                 {60.0, "60"},
    {1234.5678, "1234.57"}, {1234567.0, "1.23457e+06"}, {-0.000123456789, "-0.000123457"},
    {NaN, "NA"},          {Inf, "NA"},               {-Inf, "NA"},
};

// The form is chosen on the unrounded magnitude: 0.999 stays 9.99e-01 instead of rounding up to 1,
// whereas 1.0 and above are rounded to whole numbers, as 12.6 to 13 and -3.7 to -4. Zero is
// printed as 0, not in scientific form.
const NumberCase ANOVA_NUMBER_CASES[] = {
    {0.0, "0"},     {1.0, "1"},      {-0.25, "-2.50e-01"}, {12.6, "13"},   {0.5, "5.00e-01"},
    {0.999, "9.99e-01"}, {1234.6, "1235"}, {-3.7, "-4"}, {1e-7, "1.00e-07"}, {NaN, "NA"}, {Inf, "NA"},
};

// The floor is strict: 1.9e-16 prints as <2e-16, but 2e-16 itself is written out. A negative input
// falls under the floor too. From there up to 0.0001 the form is scientific with two decimals, and
// from 0.0001 on it is fixed with four decimals, so 1.0 gives 1.0000.
const NumberCase ANOVA_PVALUE_CASES[] = {
    {1e-20, "<2e-16"},    {1.9e-16, "<2e-16"}, {-1.0, "<2e-16"},    {2e-16, "2.00e-16"}, {3.21e-7, "3.21e-07"},
    {0.00005, "5.00e-05"}, {0.0001, "0.0001"}, {0.01234, "0.0123"}, {1.0, "1.0000"},     {NaN, "NA"},
};

TEST(ReportNumbers, FormatTables) {
    for (const auto& c : RESULT_NUMBER_CASES) EXPECT_EQ(formatResultNumber(c.x), c.text) << c.x;
    for (const auto& c : ANOVA_NUMBER_CASES) EXPECT_EQ(formatAnovaNumber(c.x), c.text) << c.x;
    for (const auto& c : ANOVA_PVALUE_CASES) EXPECT_EQ(formatAnovaPvalue(c.x), c.text) << c.x;
}

// The values are picked to expose both a decimal comma and digit grouping: 12345.4 would come out
// as 12.345 if a formatter followed the guard's thousands separator.
TEST(ReportNumbers, IgnoreTheLocale) {
    testutil::CommaLocaleGuard comma;
    EXPECT_EQ(formatResultNumber(1234567.0), "1.23457e+06");
    EXPECT_EQ(formatResultNumber(1234.5678), "1234.57");
    EXPECT_EQ(formatResultNumber(0.00005), "5.00000e-05");
    EXPECT_EQ(formatAnovaNumber(12345.4), "12345");
    EXPECT_EQ(formatAnovaNumber(-0.25), "-2.50e-01");
    EXPECT_EQ(formatAnovaPvalue(0.01234), "0.0123");
}

// The first flag decides whether the fit counts as converged; the second changes the text only
// when the first is true.
TEST(ReportLabels, ConvergenceLabel) {
    EXPECT_EQ(convergenceLabel(true, false), "Converged");
    EXPECT_EQ(convergenceLabel(false, false), "Not converged");
    EXPECT_EQ(convergenceLabel(true, true), "Boundary convergence");
    EXPECT_EQ(convergenceLabel(false, true), "Not converged");  // stopped early, at a boundary or not
}

TEST(ReportLabels, SplitMethodAndStep) {
    struct Case {
        const char* label;
        const char* engine;
        const char* step;
    };
    // Known labels map to a fixed engine and step, which can differ from the words in the label:
    // the single-trait PCG label naming Dogleg yields line-search. For unknown labels the keyword
    // order matters, since ai-halving, multi-try and line search each win over a dogleg in the
    // same text.
    const Case cases[] = {
        {"HE", "HE regression", ""},
        {"REML-ExactAI-Dogleg", "dense multi-component exact AI", "dogleg"},
        {"REML-ExactAI-LineSearch", "dense multi-component exact AI", "line-search"},
        {"REML-ExactAI-GCTA", "dense multi-component exact AI", "gcta-ai"},
        {"REML-PCG-SLQ-Dogleg", "dense multi-component PCG-SLQ", "dogleg"},
        {"REML-PCG-SLQ-LineSearch", "dense multi-component PCG-SLQ", "line-search"},
        {"REML-LowRank-Dogleg", "dense multi-component low-rank", "dogleg"},
        {"REML-LowRank-LineSearch", "dense multi-component low-rank", "line-search"},
        {"REML-CorrelatedExactAI", "dense correlated exact AI", ""},
        {"Dense RR-TDM REML (Exact AI, trust-region dogleg)", "dense RR-TDM exact AI", "dogleg"},
        {"Dense RR-TDM REML (Exact AI, backtracking line search)", "dense RR-TDM exact AI", "line-search"},
        {"Dense RR-TDM REML (matrix-free PCG-SLQ, trust-region dogleg)", "dense RR-TDM matrix-free PCG-SLQ",
         "dogleg"},
        {"Dense RR-TDM REML (matrix-free PCG-SLQ, backtracking line search)", "dense RR-TDM matrix-free PCG-SLQ",
         "line-search"},
        {"AI-REML-Dogleg correlated, FULL Ainv + Za + Zm [LDLT, exact]",
         "sparse MME maternal-genetic correlated AI-REML", "dogleg"},
        {"AI-REML-Dogleg, FULL Ainv + Z + C [PCG, hutch]", "sparse MME maternal-environment AI-REML", "dogleg"},
        {"AI-REML-Dogleg, FULL Ainv + Z + PE [LDLT]", "sparse MME repeatability AI-REML", "dogleg"},
        {"AI-REML, FULL Ainv + Z [LDLT, dogleg]", "single-trait MME AI-REML", "dogleg"},
        {"AI-REML, FULL Ainv + Z [LDLT, ai-halving]", "single-trait MME AI-REML", "ai-halving"},
        {"AI-REML, FULL Ainv + Z [PCG, Dogleg]", "single-trait MME AI-REML", "line-search"},
        {"AI-REML, FULL Ainv + Z [PCG]", "single-trait MME AI-REML", "line-search"},
        // Labels of no known engine keep the label and find the step by keyword.
        {"Sparse RR-TDM (ai-halving, dogleg)", "Sparse RR-TDM (ai-halving, dogleg)", "ai-halving"},
        {"Fit multi-try dogleg", "Fit multi-try dogleg", "multi-try"},
        {"Fit improving-step", "Fit improving-step", "multi-try"},
        {"Fit backtracking line search, Dogleg", "Fit backtracking line search, Dogleg", "line-search"},
        {"Fit LineSearch", "Fit LineSearch", "line-search"},
        {"Fit Dogleg", "Fit Dogleg", "dogleg"},
        {"Fit dogleg", "Fit dogleg", "dogleg"},
        {"he", "he", ""},                                    // matching is case-sensitive
        {"REML-PCG-SLQ-Dogleg ", "REML-PCG-SLQ-Dogleg ", "dogleg"},  // exact labels are exact
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto [engine, step] = splitMethodAndStep(c.label);
        EXPECT_EQ(engine, c.engine) << c.label;
        EXPECT_EQ(step, c.step) << c.label;
    }
}

// An empty engine or step drops its whole line, so the fourth call below adds nothing to the
// expected text.
TEST(ReportLabels, MethodBreakdownToFileAndLog) {
    std::ostringstream file;
    writeMethodBreakdown(file, "dense multi-component PCG-SLQ", "dogleg");
    writeMethodBreakdown(file, "Custom engine", "");
    writeMethodBreakdown(file, "", "line-search");
    writeMethodBreakdown(file, "", "");
    EXPECT_EQ(file.str(),
              "REML engine: dense multi-component PCG-SLQ\nStep method: dogleg\n"
              "REML engine: Custom engine\n"
              "Step method: line-search\n");

    testutil::TempDir dir;
    std::ostringstream console;
    // The logger echoes to std::cout, so its buffer is swapped to capture that copy alongside the
    // log file.
    std::streambuf* old = std::cout.rdbuf(console.rdbuf());
    {
        Logger log(dir.file("r.log"));
        writeMethodBreakdown(log, "HE regression", "");
        // The log is closed before its file is read back below.
        log.close();
    }
    // The old buffer must return before the local console stream is destroyed, or std::cout would
    // be left pointing at a dead buffer.
    std::cout.rdbuf(old);
    EXPECT_EQ(console.str(), "REML engine: HE regression\n");
    EXPECT_EQ(testutil::read_file(dir.file("r.log")), "REML engine: HE regression\n");
}

// Replaces the global command line and timestamp for one scope. The initializer list copies the
// old values before the body overwrites them, and the destructor puts them back so that later
// tests see the globals unchanged.
class RunInfoGuard {
public:
    RunInfoGuard(const std::string& command, const std::string& timestamp)
        : command_(g_full_command_line), timestamp_(g_run_timestamp) {
        g_full_command_line = command;
        g_run_timestamp = timestamp;
    }
    ~RunInfoGuard() {
        g_full_command_line = command_;
        g_run_timestamp = timestamp_;
    }

private:
    std::string command_, timestamp_;
};

// Parentheses matter here: with braces the string would hold two characters, not eighty equals
// signs.
const std::string RULE(80, '=');

TEST(ReportHeader, GoldenWithBothBlocks) {
    RunInfoGuard info("quennix --reml --phefile \"my phe.txt\" --out R", "2026-04-22 09:15:07");
    std::ostringstream out;
    // A non-default number format is set beforehand so that the checks at the end can detect a
    // header that alters it.
    out << std::scientific << std::setprecision(2);
    std::ostream& returned = writeStandardResultHeader(
        out, "Dense single-trait REML results", "REML-PCG-SLQ-Dogleg", "Boundary convergence",
        {{"Analysis", "Dense single-trait REML"}, {"Effective records", "1200"}},
        {"Heritability is near 0; genetic variance may be on the lower boundary.", "second warning"});
    EXPECT_EQ(&returned, &out);
    // The whole text is compared, including the blank line that closes each block. The version is
    // spelled out here and in the next test, so a change to the printed version must be made in
    // both.
    EXPECT_EQ(out.str(), RULE + "\n"
                         "Dense single-trait REML results\n" +
                             RULE + "\n"
                                    "Software: Quennix\n"
                                    "Version: v1.3.1\n"
                                    "Run time: 2026-04-22 09:15:07\n"
                                    "Command: quennix --reml --phefile \"my phe.txt\" --out R\n"
                                    "Method: REML-PCG-SLQ-Dogleg\n"
                                    "Convergence: Boundary convergence\n"
                                    "\n"
                                    "Input Summary:\n"
                                    "  Analysis: Dense single-trait REML\n"
                                    "  Effective records: 1200\n"
                                    "\n"
                                    "Warnings:\n"
                                    "  - Heritability is near 0; genetic variance may be on the lower boundary.\n"
                                    "  - second warning\n"
                                    "\n");
    // Only text was written: the caller's number format is as it left it.
    EXPECT_TRUE(out.flags() & std::ios::scientific);
    EXPECT_EQ(out.precision(), 2);
}

// Empty lists drop the Input Summary and Warnings headings together with their blank lines,
// leaving a single blank line after Convergence.
TEST(ReportHeader, GoldenWithoutOptionalBlocks) {
    RunInfoGuard info("quennix --kinship --out K", "2026-01-02 03:04:05");
    std::ostringstream out;
    writeStandardResultHeader(out, "Title", "HE", "Converged", {}, {});
    EXPECT_EQ(out.str(), RULE + "\nTitle\n" + RULE +
                             "\n"
                             "Software: Quennix\n"
                             "Version: v1.3.1\n"
                             "Run time: 2026-01-02 03:04:05\n"
                             "Command: quennix --kinship --out K\n"
                             "Method: HE\n"
                             "Convergence: Converged\n"
                             "\n");
}

// Empty globals stand for a run whose details are not yet set: the command falls back to NA and
// the run time to the current clock.
TEST(ReportHeader, BeforeStartUpUsesNowAndNA) {
    RunInfoGuard info("", "");
    std::ostringstream out;
    writeStandardResultHeader(out, "T", "M", "Not converged", {}, {});
    // The text needs a named variable because the match results hold iterators into it.
    const auto text = out.str();
    EXPECT_NE(text.find("\nCommand: NA\n"), std::string::npos);
    std::smatch match;
    const std::regex run_time("\nRun time: (\\d{4})-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n");
    // An assertion, not an expectation, since the captured year is read below and would be empty
    // without a match.
    ASSERT_TRUE(std::regex_search(text, match, run_time));
    // The current local time, not a fixed text: the year is this year's.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    // The tm_year field counts from 1900. The tolerance of one allows for the year turning between
    // writing the header and reading the clock here.
    EXPECT_NEAR(std::stoi(match[1].str()), parts.tm_year + 1900, 1);
}

}  // namespace

}  // namespace quennix
