// End to end: the built program's statuses, what reaches the console and the
// log, and which runs leave no log at all.
#include <gtest/gtest.h>

#include "test_util.h"

namespace quennix {

namespace {

using testutil::fs::exists;

// Order matters: expect_all_help_in_order searches for each title after the one before it.
const char* HELP_TITLES[] = {
    "================ Quennix Help ================",
    "👪 Build relationship matrix / inverse matrix",
    "🔧 Genotype QC / PLINK BED filter",
    "🔁 Perform REML analysis",
    "🔢 Predict breeding values (EBV)",
    "🔢 Perform bivariate REML / genetic correlation analysis",
};

// The ASSERT leaves only this helper, so after a missing title the calling test still runs its
// remaining checks.
void expect_all_help_in_order(const std::string& out) {
    std::size_t at = 0;
    for (const char* title : HELP_TITLES) {
        const std::size_t found = out.find(title, at);
        ASSERT_NE(found, std::string::npos) << title;
        at = found + 1;
    }
}

// The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Cli, NoArgumentsPrintsBannerAndHelpAndLeavesAnEmptyLog) {
    testutil::TempDir dir;
    const auto r = testutil::run_quennix({}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(r.out.rfind(std::string(60, '*') + "\n", 0), 0u);
    EXPECT_NE(r.out.find("🚀  Version: v1.3.1"), std::string::npos);
    expect_all_help_in_order(r.out);
    // Exactly one hit also rules out a help text printed twice.
    EXPECT_EQ(count(r.out, "note: sparse RR-TDM may auto-downgrade the default hutch"), 1u);
    EXPECT_EQ(r.out.find("Total run time"), std::string::npos);
    // Existence is asserted separately, so a log that was never created is reported as such.
    ASSERT_TRUE(exists(dir.file("Results.log")));
    EXPECT_EQ(testutil::read_file(dir.file("Results.log")), "");
}

// The bare run supplies the expected text, so the help wording can change without touching this
// test. --reml without its input files would not make a usable run, yet --help still gives status
// 0.
TEST(Cli, HelpComesBeforeValidationAndPrintsTheSameTexts) {
    testutil::TempDir dir;
    const auto bare = testutil::run_quennix({}, dir.path().string());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help", "--rr-order", "2"}, std::vector<std::string>{"--reml", "--help"}}) {
        const auto r = testutil::run_quennix(args, dir.path().string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, bare.out);
        EXPECT_EQ(testutil::read_file(dir.file("Results.log")), "");
    }
}

// Each case runs twice: in an empty directory, which must stay empty, and then beside existing
// logs, which must keep their text.
TEST(Cli, ParseErrorsLeaveNoLogAndAnOldLogUntouched) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The second case shows that --help does not hide an unknown argument, and the fifth that mode
    // names are case-sensitive, as "exact" is among the accepted values. The err text is compared
    // whole, including the newline.
    const std::vector<Case> cases = {
        {{"--bogus"}, "❎ Error: Unknown argument --bogus\n"},
        {{"--help", "--bogus"}, "❎ Error: Unknown argument --bogus\n"},
        {{"--reml", "--threads", "many"}, "❎ Error: Invalid argument for --threads - stoi\n"},
        {{"--maf", "0.7", "--out", "r"}, "❎ Error: --maf must be between 0 and 0.5\n"},
        {{"--out", "r", "--trace-mode", "Exact"}, "❎ Error: Unknown --trace-mode: Exact (use hutch | fdiff | exact)\n"},
        {{"--multi-kins", "G1"}, "❎ Error: --multi-kins requires at least 2 files\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // A new directory per case, because the is_empty check would trip over the logs planted by
        // the case before.
        testutil::TempDir dir;
        const auto fresh = testutil::run_quennix(c.args, dir.path().string());
        EXPECT_EQ(fresh.status, 1);
        EXPECT_EQ(fresh.err, c.err);
        EXPECT_TRUE(testutil::fs::is_empty(dir.path()));  // neither Results.log nor r.log

        const std::string old_log = "🏃 Start analysis: an earlier run\n\nresults\n";
        // Both names are planted because some cases pass --out r and the others would use the
        // default Results.log.
        testutil::write_file(dir.file("Results.log"), old_log);
        testutil::write_file(dir.file("r.log"), old_log);
        const auto again = testutil::run_quennix(c.args, dir.path().string());
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(testutil::read_file(dir.file("Results.log")), old_log);
        EXPECT_EQ(testutil::read_file(dir.file("r.log")), old_log);
        // the banner is printed, nothing after it
        EXPECT_EQ(again.out.find("Start analysis"), std::string::npos);
    }
}

// The missing directory is not created for the user. The --bogus run stops at parsing with only
// the banner printed, so equal output shows that this run printed nothing more.
TEST(Cli, LogThatCannotBeOpenedStopsTheRun) {
    testutil::TempDir dir;
    const auto r = testutil::run_quennix({"--out", "no_such_dir/r"}, dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❎ Error: Unable to open log file: no_such_dir/r.log\n");
    const auto banner = testutil::run_quennix({"--bogus"}, dir.path().string());
    EXPECT_EQ(r.out, banner.out);  // nothing but the banner
}

// The log is named after --out plus ".log", so the prefix "clean" collides with the input
// clean.log. The second case pairs an absolute input path with "./clean", which a plain comparison
// of the two strings would miss; the third uses a phenotype file instead of a keep list.
TEST(Cli, RunLogNeverReplacesAnInputFile) {
    testutil::TempDir dir;
    const std::string keep_list = (dir.path() / "clean.log").string();
    testutil::write_file(keep_list, "1 a\n");
    const struct {
        std::vector<std::string> args;
        std::string input;  // as typed on the command line
    } cases[] = {
        {{"--QC", "--bedfile", "d", "--keep", "clean.log", "--out", "clean"}, "clean.log"},
        {{"--QC", "--bedfile", "d", "--keep", keep_list, "--out", "./clean"}, keep_list},
        {{"--reml", "--phefile", "clean.log", "--kin-file", "G", "--out", "clean"}, "clean.log"},
    };
    for (const auto& c : cases) {
        const auto r = testutil::run_quennix(c.args, dir.path().string());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("❎ Error: The run log "), std::string::npos) << r.err;
        // The message must repeat the path as the user typed it, so the second case expects the
        // absolute form.
        EXPECT_NE(r.err.find("would overwrite the input file " + c.input), std::string::npos) << r.err;
        // All cases share this file, so it is read again after each one.
        EXPECT_EQ(testutil::read_file(keep_list), "1 a\n");
    }
}

// Giving only --out selects no mode. Unlike the run without arguments, it prints the general help
// without the REML section, and its log holds the start line and a blank one.
TEST(Cli, NoModeLogsStartLineAndShowsGeneralHelp) {
    testutil::TempDir dir;
    const auto r = testutil::run_quennix({"--out", "r"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("================ Quennix Help ================"), std::string::npos);
    EXPECT_EQ(r.out.find("🔁 Perform REML analysis"), std::string::npos);
    EXPECT_EQ(r.out.find("Total run time"), std::string::npos);
    const auto log = testutil::read_lines(dir.file("r.log"));
    ASSERT_EQ(log.size(), 2u);
    // Only the beginning is compared; the rest of the start line is left open.
    EXPECT_EQ(log[0].rfind("🏃 Start analysis: ", 0), 0u);
    EXPECT_EQ(log[1], "");
}

// The default output prefix does not count as --out for the QC mode; the
// failed run's log holds only the message.
TEST(Cli, QcNeedsAnOutputPrefixOnTheCommandLine) {
    testutil::TempDir dir;
    const auto r = testutil::run_quennix({"--QC", "--bedfile", "d"}, dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❎ Error: --QC requires --out <prefix>\n");
    EXPECT_EQ(testutil::read_file(dir.file("Results.log")), "❎ Error: --QC requires --out <prefix>\n");
}

// A mode this build does not contain: the user is told so, status 1, and the
// log keeps the start line.
TEST(Cli, ModeNotInThisBuildIsAClearError) {
    testutil::TempDir dir;
    // Neither G nor p.txt is created, so the message has to come before the inputs are needed.
    const auto r = testutil::run_quennix(
        {"--two-traits", "--reml", "--MME", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos1", "2", "--phe-pos2", "3",
         "--out", "bi"},
        dir.path().string());
    // Whether the mode exists depends on the build, so a run without this message skips the test
    // instead of failing it.
    if (r.err.find("not available in this build") == std::string::npos) GTEST_SKIP() << "sparse two-trait mode is built";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("❎ Error: ", 0), 0u);
    EXPECT_EQ(r.out.find("Total run time"), std::string::npos);
    EXPECT_NE(testutil::read_file(dir.file("bi.log")).find("🏃 Start analysis: "), std::string::npos);
}

}  // namespace

namespace {

// A batch job whose standard output is closed still gets its log, and only the
// log: the console's text must not end up in the file.
TEST(Cli, ClosedStandardOutputStillFillsTheLog) {
    testutil::TempDir dir;
    // The shell's >&- closes descriptor 1. The next file opened gets the lowest free number, so
    // the log itself could become standard output and collect the console text.
    const std::string command = "cd '" + dir.path().string() + "' && '" + QUENNIX_BIN + "' --out r >&- 2>err.txt";
    const int raw = std::system(command.c_str());
    // system returns a wait status; WEXITSTATUS has a meaning only if the shell exited normally.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    const auto log = testutil::read_lines(dir.file("r.log"));
    // Exactly two lines: help text leaking into the file would make it longer.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("🏃 Start analysis: ", 0), 0u);
    EXPECT_EQ(log[1], "");
}

}  // namespace

}  // namespace quennix
