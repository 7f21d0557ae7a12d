// Dispatch and the driver's handlers, run in-process with small test modes.
#include "app/dispatch.h"

#include <cblas.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <iostream>
#include <sstream>

#include "core/errors.h"
#include "driver_run.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::DriverRun;
using Args = std::vector<std::string>;

// Each row is a command line that fits more than one route, or nearly does, beside the route that
// must win, so the rows together fix the order of precedence. Only parsing and choosing happen
// here; the kernel names K1 and K2 need not exist as files.
TEST(ChooseRoute, FirstMatchingRowWins) {
    struct Case {
        Args args;
        Route route;
    };
    // Neighbouring rows differ by a flag or two to show what decides. With --reml and
    // --multi-kins, adding --MME gives SparseMME, but adding --predict as well gives
    // MultiComponentPredict, so prediction outranks --MME. Likewise --test-day alone means
    // DenseRepeatability, and --rr-order turns it into DenseTestDayRR.
    const std::vector<Case> cases = {
        {{"--QC", "--kinship", "--reml"}, Route::QC},
        {{"--kinship", "--reml", "--two-traits"}, Route::Kinship},
        {{"--reml", "--multi-kins", "K1,K2", "--predict"}, Route::MultiComponentPredict},
        {{"--reml", "--multi-kins", "K1,K2", "--predict", "--MME"}, Route::MultiComponentPredict},
        {{"--reml", "--multi-kins", "K1,K2", "--MME"}, Route::SparseMME},
        {{"--reml", "--multi-kins", "K1,K2", "--test-day", "--rr-order", "2"}, Route::DenseMultiKernel},
        {{"--reml", "--test-day", "--rr-order", "2", "--maternal-env"}, Route::DenseTestDayRR},
        {{"--reml", "--test-day"}, Route::DenseRepeatability},
        {{"--reml", "--repeat", "--maternal-genetic"}, Route::DenseRepeatability},
        {{"--reml", "--maternal-env", "--maternal-genetic"}, Route::DenseMaternalGenetic},
        {{"--reml", "--maternal-env"}, Route::DenseMaternalEnv},
        {{"--reml", "--predict"}, Route::DenseSingleTrait},
        {{"--reml", "--MME", "--test-day", "--rr-order", "1"}, Route::SparseMME},
        {{"--two-traits"}, Route::TwoTraits},
        {{"--reml", "--two-traits", "--MME", "--multi-kins", "a,b"}, Route::TwoTraits},
        {{"--predict", "--two-traits"}, Route::TwoTraits},
        {{"--out", "r"}, Route::NoMode},
        {{"--h2", "0.3", "--MME"}, Route::NoMode},
        {{"--predict", "--h2", "0.3"}, Route::PredictWithoutReml},
        {{"--predict", "--multi-kins", "a,b"}, Route::PredictWithoutReml},
    };
    for (const auto& c : cases) {
        // Takes the parser's warnings so that they stay off the test's console; nothing checks
        // them.
        std::ostringstream warn;
        // On failure the first flag and the argument count, values included, help to find the row.
        // Every row therefore needs at least one argument.
        EXPECT_EQ(choose_route(parse_command_line(c.args, warn)), c.route) << c.args[0] << " " << c.args.size();
    }
}

DriverRun run(const Args& args, const ModeTable& modes) { return testutil::run_driver_captured(args, modes); }

// The tests use this text as the mark of a mode that ran to its end: it must be absent after an
// error, and also after the help-only run, although that one returns 0.
const std::string TOTAL_TIME = "⏱️  Total run time: ";

// GoogleTest builds a new fixture for each test, so each has its own directory and log path. Runs
// within one test share the prefix, so the log has to be read before the next run.
class DriverTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    std::string prefix() const { return dir.file("run"); }
    std::string log_text() const { return testutil::read_file(prefix() + ".log"); }
    // A single-trait REML command line; the dense single-trait route is where the test modes sit.
    Args reml_args(const Args& extra = {}) const {
        // G and p.txt are not created, since the test modes read no input. The extra arguments go
        // last, which lets a caller end the line with an option that lacks its value.
        Args args = {"--reml", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2", "--out", prefix()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // The key must be the route that reml_args leads to; under another key the driver would report
    // the mode as not available instead of calling it.
    static ModeTable with_mode(ModeFn fn) { return {{Route::DenseSingleTrait, std::move(fn)}}; }
};

TEST_F(DriverTest, FinishedModePrintsTotalRunTimeOnTheConsoleOnly) {
    const auto r = run(reml_args(), with_mode([](const RunOptions&, Logger& log) {
                           log << "\n😊 All finished!\n" << std::endl;
                           return 0;
                       }));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto at = r.out.find(TOTAL_TIME);
    ASSERT_NE(at, std::string::npos);
    // If the finish line were missing, find would return npos, the largest value, and this
    // comparison would fail too.
    EXPECT_GT(at, r.out.find("😊 All finished!"));
    // The tail is nine characters: a space, seven letters and the newline. The assertion above
    // ensures the output is longer than that, so the subtraction cannot wrap around.
    EXPECT_EQ(r.out.substr(r.out.size() - 9), " seconds\n");
    const std::string log = log_text();
    const auto start = log.find("🏃 Start analysis: ");
    ASSERT_NE(start, std::string::npos);
    // The third newline is the mode's own leading one; the two at the end come from its text and
    // from std::endl.
    EXPECT_NE(log.find("\n\n\n😊 All finished!\n\n", start), std::string::npos);  // start line, empty line, finish
    EXPECT_EQ(log.find(TOTAL_TIME), std::string::npos);
}

TEST_F(DriverTest, ErrorsLeavingAModeEndWithTheirMessageAndStatus) {
    // Modes only throw; the driver alone prints, on standard error and in the log
    // file, and the kind of the exception decides the status.
    struct Case {
        const char* what;
        ModeFn mode;
        int status;
        std::string message;
    };
    // The rows vary two things, the kind of exception and the shape of its text. A mark already
    // present is not doubled, and a final newline is not repeated: "Cannot open pheno.txt\n" still
    // ends in one newline. The lambdas that only throw spell out int, because their deduced return
    // type would be void.
    const std::vector<Case> cases = {
        {"rejected input",
         [](const RunOptions&, Logger&) -> int { throw std::runtime_error("matrix is not square"); }, 1,
         "❎ Error: matrix is not square\n"},
        {"fatal input from a reader, already marked",
         [](const RunOptions&, Logger&) -> int { throw FatalInputError("❎ Error: no valid records in pheno.txt"); },
         1, "❎ Error: no valid records in pheno.txt\n"},
        {"fatal input without the mark, ending in a newline",
         [](const RunOptions&, Logger&) -> int { throw FatalInputError("Cannot open pheno.txt\n"); }, 1,
         "❎ Error: Cannot open pheno.txt\n"},
        {"numerical failure",
         [](const RunOptions&, Logger&) -> int { throw NumericalFailure("Initial eval failed.\n"); }, 2,
         "❎ Error: Initial eval failed.\n"},
        {"error under a mode's prefix",
         [](const RunOptions&, Logger&) {
             // The given prefix replaces the usual "❎ Error: " rather than following it. The kind
             // of exception must survive the wrapper, or the numerical failure in the row after
             // this one would end with status 1 instead of 2.
             return run_with_error_prefix("❎ QC Error: ", []() -> int { throw std::runtime_error("bad bed"); });
         },
         1, "❎ QC Error: bad bed\n"},
        {"numerical failure under a mode's prefix keeps status 2",
         [](const RunOptions&, Logger&) {
             return run_with_error_prefix("❎ QC Error: ", []() -> int { throw NumericalFailure("LDLT broke"); });
         },
         2, "❎ QC Error: LDLT broke\n"},
        {"not a standard exception", [](const RunOptions&, Logger&) -> int { throw 7; }, 1,
         "❎ Error: unknown failure\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ModeFn body = c.mode;
        const auto r = run(reml_args(), with_mode([body](const RunOptions& o, Logger& log) {
                               log << "partial\n";  // not flushed: the driver must flush it first
                               return body(o, log);
                           }));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.message);                                  // once on standard error
        EXPECT_EQ(r.out.find("❎"), std::string::npos);              // never on standard output
        EXPECT_EQ(r.out.find(TOTAL_TIME), std::string::npos);
        const std::string log = log_text();
        // Only the end of the log is compared, so the lines before the mode's own output do not
        // matter. The size check keeps the subtraction below from wrapping around.
        const std::string tail = "partial\n" + c.message;
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(log.substr(log.size() - tail.size()), tail);  // flushed, then the message, then closed
    }
}

TEST_F(DriverTest, ValidationErrorGoesToStandardErrorAndTheLogThenItsHelp) {
    // With no modes in the table, a run that got as far as the lookup would say the mode is not
    // available. The exact error text below thus shows that validation comes first.
    const auto r = run({"--kinship", "--out", prefix()}, ModeTable{});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❎  Error: Please provide --bedfile, or --pedigree.\n\n");
    EXPECT_NE(r.out.find("👪 Build relationship matrix"), std::string::npos);  // the kinship help follows
    EXPECT_NE(log_text().find("❎  Error: Please provide --bedfile, or --pedigree.\n"), std::string::npos);
}

TEST_F(DriverTest, UnwritableLogEndsWithStatusOneAndTheConsoleKeepsItsLines) {
    // The log path leads to a device that takes no bytes, as a full disk does:
    // the mode's lines still reach the console, and the run says its log is lost
    // instead of ending quietly.
    testutil::fs::create_symlink("/dev/full", prefix() + ".log");
    // The link is in place before the run, so the driver opens the device through its usual log
    // path. Opening it works and the writes fail.
    const auto r = run(reml_args(), with_mode([](const RunOptions&, Logger& log) {
                           log << "h2 = 0.5\n" << std::endl;
                           return 0;
                       }));
    // The mode itself returned 0; the lost log alone turns the status into 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("h2 = 0.5"), std::string::npos);
    EXPECT_NE(r.err.find("❎ Error: Failed to write the run log: " + prefix() + ".log"), std::string::npos) << r.err;
}

TEST_F(DriverTest, MissingModeIsNotAvailableInThisBuild) {
    // The same arguments run normally in the tests that supply a mode, so the empty table is the
    // only reason for this refusal.
    const auto r = run(reml_args(), ModeTable{});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❎ Error: Dense single-trait REML (--reml --kin-file) is not available in this build.\n");
    EXPECT_EQ(r.out.find(TOTAL_TIME), std::string::npos);
}

TEST_F(DriverTest, EveryRouteOfTheDefaultTableEitherRunsOrSaysItIsNotAvailable) {
    // Command lines that reach each analysis route: whatever this build lacks
    // must say so, never fall through to another route.
    testutil::write_file(dir.file("K1"), "");
    testutil::write_file(dir.file("K2"), "");
    const std::string kernels = dir.file("K1") + "," + dir.file("K2");
    // One line for each analysis route. The kernel files are empty and the other inputs do not
    // exist, which is enough because only routes without a mode are run.
    const std::vector<Args> lines = {
        {"--reml", "--predict", "--multi-kins", kernels, "--phefile", "p.txt", "--phe-pos", "2"},
        {"--reml", "--multi-kins", kernels, "--phefile", "p.txt", "--phe-pos", "2"},
        {"--reml", "--test-day", "--rr-order", "1", "--dim-col", "3", "--kin-file", "G", "--phefile", "p", "--phe-pos", "2"},
        {"--reml", "--repeatability", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2"},
        {"--reml", "--maternal-genetic", "--dam-col", "3", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2"},
        {"--reml", "--maternal-env", "--dam-col", "3", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2"},
        {"--reml", "--MME", "--kin-file", "Ainv", "--phefile", "p.txt", "--phe-pos", "2"},
        {"--reml", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2"},
        {"--two-traits", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos1", "2", "--phe-pos2", "3"},
        {"--predict", "--h2", "0.3", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2"},
    };
    const ModeTable modes = default_mode_table();
    // A copy, because the output prefix is appended after the route has been chosen.
    for (Args args : lines) {
        std::ostringstream warn;
        const Route route = choose_route(parse_command_line(args, warn));
        // A route that has a mode is skipped, not run.
        if (modes.count(route)) continue;
        args.insert(args.end(), {"--out", prefix()});
        const auto r = run(args, modes);
        EXPECT_EQ(r.status, 1);
        // The label comes from the route chosen above, so falling through to another route would
        // show up as a different message.
        EXPECT_EQ(r.err, "❎ Error: " + route_label(route) + " is not available in this build.\n");
    }
}

TEST_F(DriverTest, NoModeLogsTheStartLineAndPrintsTheGeneralHelp) {
    // An output prefix selects no mode, yet it still decides where the log goes.
    const auto r = run({"--out", prefix()}, ModeTable{});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("================ Quennix Help ================"), std::string::npos);
    EXPECT_EQ(r.out.find("👪 Build relationship matrix"), std::string::npos);  // general help alone
    EXPECT_EQ(r.out.find(TOTAL_TIME), std::string::npos);
    const std::string log = log_text();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(log.rfind("🏃 Start analysis: ", 0), 0u);
    EXPECT_EQ(log.find("Quennix Help"), std::string::npos);
}

// A model run refuses a count below one (validation's table); QC takes it as one.
TEST_F(DriverTest, ThreadCountReachesOpenMpAndOpenBlasAtLeastOne) {
    struct Case {
        Args args;
        std::string threads;
        int expected;
    };
    const Args qc = {"--QC", "--bedfile", "d", "--maf", "0.01", "--out", prefix()};
    // The REML line appears only with a valid count. For QC, both 0 and -4 must arrive as 1.
    for (const Case& c : {Case{reml_args(), "3", 3}, Case{qc, "0", 1}, Case{qc, "-4", 1}}) {
        // No case expects -1, so a mode that was not called fails the checks below.
        int seen_option = -1, seen_omp = -1, seen_blas = -1;
        Args args = c.args;
        args.insert(args.end(), {"--threads", c.threads});
        // The counts are read inside the mode because the driver must have set them before calling
        // it. The captured locals outlive the run.
        const auto mode = [&](const RunOptions& o, Logger&) {
            seen_option = o.threads;
            seen_omp = omp_get_max_threads();
            seen_blas = openblas_get_num_threads();
            return 0;
        };
        // One lambda serves both routes, so the same table fits every case.
        const auto r = run(args, ModeTable{{Route::DenseSingleTrait, mode}, {Route::QC, mode}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(seen_option, c.expected) << c.threads;
        EXPECT_EQ(seen_omp, c.expected) << c.threads;
        EXPECT_EQ(seen_blas, c.expected) << c.threads;
    }
}

TEST_F(DriverTest, ParseErrorStopsBeforeTheLogAndTheMode) {
    bool ran = false;
    // The option stands last and has no value after it, which the parser reports as an unknown
    // argument.
    const auto r = run(reml_args({"--threads"}), with_mode([&](const RunOptions&, Logger&) {
                           ran = true;
                           return 0;
                       }));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❎ Error: Unknown argument --threads\n");
    EXPECT_FALSE(ran);
    // The directory is new for this test, so a log found here could only come from this run.
    EXPECT_FALSE(testutil::fs::exists(prefix() + ".log"));
}

}  // namespace

}  // namespace quennix
