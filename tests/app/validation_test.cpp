// Validation: the first failing check decides the message; passing command
// lines log their configuration before the start line.
#include "app/validation.h"

#include <gtest/gtest.h>

#include <sstream>

#include "driver_run.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;

// Without a newline `find` gives npos, and substr(0, npos) is the whole text, so one-line and
// empty messages need no special case.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every route runs a test mode that keeps the settled options and logs one
// number, so a test sees what validation left behind for the mode.
struct Recorder {
    // Set only by the recording mode, so false after a run means that no mode was reached.
    bool ran = false;
    // A copy of the options as the mode received them. It holds plain defaults unless `ran` is
    // true.
    RunOptions seen;
    // The lambdas hold `this`, so the table may be used only while this Recorder exists at the
    // same address. ValidationTest keeps one as a member and assigns over it, which leaves the
    // address unchanged.
    ModeTable modes() {
        ModeTable table;
        // The same recording mode is entered for each route listed. A test can therefore tell that
        // some mode ran and with which options, but not which route was chosen. A new route has to
        // be added here before its command lines can be recorded.
        for (Route r : {Route::QC, Route::Kinship, Route::MultiComponentPredict, Route::DenseMultiKernel,
                        Route::DenseTestDayRR, Route::DenseRepeatability, Route::DenseMaternalGenetic,
                        Route::DenseMaternalEnv, Route::DenseSingleTrait, Route::SparseMME, Route::TwoTraits,
                        Route::PredictWithoutReml}) {
            // The options are copied before the number is logged, and status 0 makes the run count
            // as a success.
            table[r] = [this](const RunOptions& o, Logger& log) {
                ran = true;
                seen = o;
                // The stream's default format prints this as 0.123457, six significant digits. A
                // configuration line that left a fixed two-decimal format behind would turn it
                // into 0.12, and ConfigurationLinesOfPassingRuns compares the exact text.
                log << "mode value " << 0.123456789 << "\n";
                return 0;
            };
        }
        return table;
    }
};

// A command line and the first line of the error it must stop with.
struct Refusal {
    Args args;
    // Written without its newline, because it is compared with what first_line() cuts out.
    std::string first_error_line;
};

// Tests hand a command line to run(), which sends it through the driver with the recording modes.
// They then look at three places: the captured status and output, run.log in the temporary
// directory, and `recorder` for the options that reached the mode.
class ValidationTest : public ::testing::Test {
protected:
    testutil::TempDir dir;
    Recorder recorder;

    // The test's own --out is appended last and is expected to win over one in the case: the QC
    // rows pass "--out q", yet their log is read from run.log. Cases that test --out itself must
    // therefore bypass this helper.
    testutil::DriverRun run(Args args) {
        args.insert(args.end(), {"--out", dir.file("run")});
        // Clears the previous run, since otherwise a refused command line would still show `ran`
        // as true from the case before it.
        recorder = Recorder{};
        return testutil::run_driver_captured(args, recorder.modes());
    }
    std::string log_text() const { return testutil::read_file(dir.file("run.log")); }
    // Each command line stops with status 1 and its message before any mode runs;
    // `logged`: the message is in the run log too (errors found after the log opens).
    void expect_refusals(const std::vector<Refusal>& cases, bool logged) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.first_error_line);
            const auto r = run(c.args);
            EXPECT_EQ(r.status, 1);
            // Only the first line is compared, as some messages go on with supported values or
            // examples. MultiLineMessagesAreWrittenExactly compares such texts whole.
            EXPECT_EQ(first_line(r.err), c.first_error_line);
            EXPECT_FALSE(recorder.ran);
            // The driver logs the start line before it enters a mode, so this also catches a run
            // that got past validation without reaching a recording mode.
            EXPECT_EQ(log_text().find("Start analysis"), std::string::npos);
            if (logged) {
                EXPECT_NE(log_text().find(c.first_error_line), std::string::npos);
            }
        }
    }
    // Two kernel files that exist: K1 as a binary pair, K2 as a text table.
    std::string kernels() const {
        // Empty files are enough: the recording modes read no kernel, and validation accepts these
        // files by their presence without reading a matrix from them.
        testutil::write_file(dir.file("K1.bin"), "");
        testutil::write_file(dir.file("K1.id"), "");
        testutil::write_file(dir.file("K2.txt"), "");
        // K1 is passed as a prefix and K2 with its extension, so both forms of name are exercised.
        // Both lead to the default component names K1 and K2.
        return dir.file("K1") + "," + dir.file("K2.txt");
    }
};

TEST_F(ValidationTest, FirstFailingCheckDecides) {
    const Args pheno = {"--phefile", "p.txt", "--phe-pos", "2"};
    // `a` is taken by value and extended, so the shared `pheno` list stays unchanged for the next
    // row.
    auto with = [](Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Many rows break more than one rule, and the expected message shows which check comes first.
    // With --htd-col 3 and --dim-col 3, leaving out --reml gives the repeatability message, and
    // adding it gives the message about different columns. A row that ends in "Please provide
    // --phefile" has passed the checks before it: --dim-col 5 with --qcovar-pos 5 is refused with
    // --rr-order 1 but gets that far without it.
    const std::vector<Refusal> cases = {
        // genotype QC stands alone
        {{"--maf", "0"}, "❎ Error: genotype QC filter options require --QC, --prune, or --filter-bed."},
        {{"--keep", "k.txt", "--reml"}, "❎ Error: genotype QC filter options require --QC, --prune, or --filter-bed."},
        {{"--indep-pairwise-kb", "50", "5", "0.5"},
         "❎ Error: genotype QC filter options require --QC, --prune, or --filter-bed."},
        {{"--QC", "--out", "q"}, "❎ Error: --QC requires --bedfile <prefix>"},
        {{"--QC", "--bedfile", "d", "--out", "q", "--pedigree", "ped.txt"},
         "❎ Error: --QC is a standalone genotype filtering module and cannot be combined with analysis modes"},
        {{"--filter-bed", "--bedfile", "d", "--out", "q", "--predict"},
         "❎ Error: --QC is a standalone genotype filtering module and cannot be combined with analysis modes"},
        // one relationship matrix per --kin-file, before any model check
        {{"--MME", "--kin-file", "a.bin,b.bin"},
         "❎ Error: --kin-file accepts exactly one relationship matrix file or prefix."},
        // sparse MME and HE regression
        {{"--MME", "--two-traits"}, "❎ Error: --MME must be used with --reml"},
        {{"--reml", "--mme-reml-mode", "full"}, "❎ Error: --mme-reml-mode currently requires --MME"},
        {{"--reml", "--MME", "--repeatability", "--mme-reml-mode", "observed"},
         "❎ Error: --mme-reml-mode full|observed-only is currently implemented for single-trait MME REML only"},
        {{"--he"}, "❎ Error: --he / --he-regression must be used with --reml"},
        {{"--reml", "--he", "--MME"},
         "❎ Error: --he / --he-regression currently supports dense --kin-file or --multi-kins only, not --MME sparse "
         "inverse mode"},
        {{"--reml", "--he", "--h2", "0.3"}, "❎ Error: --he / --he-regression cannot be combined with --h2"},
        // repeatability, test-day, random regression
        {{"--test-day", "--htd-col", "3", "--dim-col", "3"}, "❎ Error: --repeatability currently requires --reml"},
        {{"--reml", "--repeat", "--multi-kins", "a,b"},
         "❎ Error: --repeatability internally builds its own two-component model and cannot be combined with "
         "--multi-kins"},
        {{"--reml", "--test-day"}, "❎ Error: --test-day requires at least one of --htd-col or --dim-col"},
        {{"--reml", "--rr-order", "2"}, "❎ Error: --rr-order currently requires --test-day"},
        {{"--reml", "--test-day", "--htd-col", "3", "--rr-order", "2"},
         "❎ Error: random-regression test-day mode requires --dim-col"},
        {{"--reml", "--test-day", "--dim-col", "3", "--rr-order", "2", "--maternal-env"},
         "❎ Error: --rr-order random-regression test-day mode cannot be combined with maternal models"},
        {{"--reml", "--resid-class-breaks", "30"}, "❎ Error: --resid-class-breaks currently requires --test-day --rr-order"},
        {{"--reml", "--dim-col", "4"}, "❎ Error: --htd-col / --dim-col currently require --test-day"},
        // step rules
        {{"--step-method", "default"},
         "❎ Error: --step-method is only available for REML optimization and cannot be combined with --h2 or "
         "--he/--he-regression"},
        {with({"--reml", "--step-method", "multi-try"}, pheno),
         "❎ Error: --step-method multi-try is not supported for single-trait dense REML (direct/cholesky/pcg_slq)"},
        // maternal models
        {{"--reml", "--maternal-env"}, "❎ Error: --maternal-env requires --dam-col <column>"},
        {{"--reml", "--maternal-env", "--maternal-genetic", "--dam-col", "3"},
         "❎ Error: --maternal-genetic cannot be combined with --maternal-env"},
        {{"--reml", "--maternal-genetic", "--dam-col", "3", "--MME", "--mme-reml-mode", "a22"},
         "❎ Error: --MME --maternal-genetic does not yet support --mme-reml-mode observed-only"},
        // marker effects and reliabilities
        {{"--reml", "--snp-effect"},
         "❎ Error: --snp-effect requires --bedfile <prefix> so marker effects can be computed"},
        {{"--reml", "--snp-effect", "--bedfile", "d", "--MME"},
         "❎ Error: --snp-effect currently supports dense --kin-file only, not --MME sparse inverse mode"},
        {with({"--reml", "--kin-file", "G", "--snp-effect", "--bedfile", "d", "--predict"}, pheno),
         "❎ Error during SNP effect estimation: SNP effect output from PLINK BED is not supported on Windows in "
         "this build"},
        {{"--reml", "--r2"},
         "❎ Error: --reliability requires --predict because PEV/Reliability are written with EBV output"},
        // test-day columns (with --reml; without it the repeatability check comes first)
        {{"--reml", "--test-day", "--htd-col", "3", "--dim-col", "3"},
         "❎ Error: --htd-col and --dim-col must refer to different phenotype columns"},
        {{"--reml", "--test-day", "--htd-col", "3", "--qcovar-pos", "3"},
         "❎ Error: --htd-col duplicates a column already listed in --qcovar-pos"},
        {{"--reml", "--test-day", "--dim-col", "5", "--covar-pos", "5"},
         "❎ Error: --dim-col duplicates a column already listed in --covar-pos"},
        {{"--reml", "--test-day", "--dim-col", "5", "--qcovar-pos", "5", "--rr-order", "1"},
         "❎ Error: --dim-col duplicates a column already listed in --qcovar-pos; random regression models DIM "
         "separately"},
        {{"--reml", "--test-day", "--dim-col", "5", "--qcovar-pos", "5"},
         "❎ Error: Please provide --phefile, --kin-file and --phe-pos"},
        // relationship-matrix mode
        {{"--kinship", "--bedfile", "d", "--threads", "0"}, "❎ Error: Number of threads must be greater than 0."},
        // single-trait REML and prediction
        {{"--reml", "--h2", "0.3"}, "❎ Error: Please provide --phefile, --kin-file and --phe-pos"},
        {with({"--reml", "--h2", "0.3"}, pheno), "❎ Error: --h2 can only be used with --predict mode"},
        {with({"--predict"}, pheno), "❎ Error: --predict must be used with --reml or --h2"},
        {with({"--reml", "--kin-file", "G", "--max-iter", "0"}, pheno),
         "❎ Error: Number of max_iter must be greater than 0."},
        {with({"--predict", "--h2", "0.3", "--multi-kins", "a,b"}, pheno),
         "❎ Error: --h2 is not supported for multi-component analysis"},
        // two traits
        {{"--two-traits", "--phe-pos1", "1", "--phe-pos2", "3", "--phefile", "p", "--kin-file", "G"},
         "❎ Error: --phe-pos1/--phe-pos2 cannot be 1 because column 1 is the sample ID column"},
        {{"--two-traits", "--predict", "--phe-pos1", "2", "--phe-pos2", "3", "--phefile", "p", "--kin-file", "G"},
         "❎ Error: --predict must be used with --reml in --two-traits mode"},
        {{"--two-traits", "--max-iter", "-1", "--phe-pos1", "2", "--phe-pos2", "3", "--phefile", "p", "--kin-file",
          "G"},
         "❎ Error: Number of max_iter must be greater than 0."},
    };
    // These errors are all found after the log has opened, so each message is looked for in
    // run.log as well.
    expect_refusals(cases, true);  // the log keeps the message too
}

// Options that were accepted and then broke or misled the fit: each refused
// before any mode runs, naming the option, status 1.
TEST_F(ValidationTest, OptionsThatBreakTheFitAreRefusedByName) {
    const Args pheno = {"--phefile", "p.txt", "--phe-pos", "2"};
    // Wraps the options under test in an otherwise complete single-trait command line, so that the
    // option named in the message is the one thing wrong with it.
    auto reml = [&](Args a) {
        a.insert(a.begin(), {"--reml", "--kin-file", "G"});
        a.insert(a.end(), pheno.begin(), pheno.end());
        return a;
    };
    // Values refused by the parser (before the log opens), then combinations
    // refused by validation.
    const std::vector<Refusal> cases = {
        {reml({"--step0", "0"}), "❎ Error: --step0 must be greater than 0 (got 0)"},
        {reml({"--step0", "-0.5"}), "❎ Error: --step0 must be greater than 0 (got -0.5)"},
        {reml({"--hutch-score", "0"}), "❎ Error: --hutch-score must be greater than 0 (got 0)"},
        {reml({"--hutch-score", "-3"}), "❎ Error: --hutch-score must be greater than 0 (got -3)"},
        {reml({"--MME", "--mme-pcg-tol", "1"}), "❎ Error: --mme-pcg-tol must be < 1 (got 1)"},
        {reml({"--MME", "--mme-pcg-tol", "25"}), "❎ Error: --mme-pcg-tol must be < 1 (got 25)"},
        {reml({"--MME", "--mme-pcg-tol", "-1e-6"}), "❎ Error: --mme-pcg-tol must be > 0"},
        {reml({"--predict", "--reliability-block-size", "0"}),
         "❎ Error: --reliability-block-size must be greater than 0 (got 0)"},
        {reml({"--predict", "--reliability-block-size", "-5"}),
         "❎ Error: --reliability-block-size must be greater than 0 (got -5)"},
        {reml({"--he", "--he-max-pairs", "1"}),
         "❎ Error: --he-max-pairs must be at least 2, the number of HE regression parameters (got 1)"},
        {{"--reml", "--multi-kins", "a,b,c", "--he", "--he-max-pairs", "3", "--phefile", "p.txt", "--phe-pos", "2"},
         "❎ Error: --he-max-pairs must be at least 4, the number of HE regression parameters (got 3)"},
        {reml({"--threads", "0"}), "❎ Error: Number of threads must be greater than 0."},
        {reml({"--MME", "--threads", "-2"}), "❎ Error: Number of threads must be greater than 0."},
        {{"--two-traits", "--threads", "0", "--phefile", "p", "--phe-pos1", "2", "--phe-pos2", "3", "--kin-file", "G"},
         "❎ Error: Number of threads must be greater than 0."},
        {{"--kinship", "--bedfile", "d", "--block-size", "0"}, "❎ Error: --block-size must be greater than 0 (got 0)"},
        {{"--kinship", "--bedfile", "d", "--block-size", "-64"},
         "❎ Error: --block-size must be greater than 0 (got -64)"},
        {reml({"--predict", "--h2", "0.3"}), "❎ Error: --h2 cannot be combined with --reml"},
        {{"--kinship", "--bedfile", "d", "--reml"},
         "❎ Error: --kinship builds relationship matrices and cannot be combined with --reml, --predict or "
         "--two-traits"},
        {{"--kinship", "--pedigree", "ped.txt", "--Ainv", "--predict", "--h2", "0.3"},
         "❎ Error: --kinship builds relationship matrices and cannot be combined with --reml, --predict or "
         "--two-traits"},
        {{"--reml", "--multi-kins", "a,b", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2"},
         "❎ Error: --kin-file cannot be combined with --multi-kins"},
    };
    // The log is not checked because the parser refuses some of these rows before it opens. The
    // two --he-max-pairs rows show how the minimum is formed, one variance per kernel plus the
    // residual: one kernel needs 2 pairs, so 1 is refused, and three kernels need 4, so 3 is
    // refused.
    expect_refusals(cases, false);
    // --out is checked before the log opens: no ".log" appears beside the run.
    for (const std::string& out : {std::string(""), dir.file("results/")}) {
        SCOPED_TRACE("--out '" + out + "'");
        // Calls the driver directly, because run() would append a valid --out after the one being
        // tested and hide it.
        const auto r = testutil::run_driver_captured(reml({"--out", out}), recorder.modes());
        EXPECT_EQ(r.status, 1);
        // The whole of standard error is compared: one line, worded differently for an empty value
        // and for a path that ends in a slash.
        EXPECT_EQ(r.err, out.empty() ? "❎ Error: --out must name a file prefix (got an empty value)\n"
                                     : "❎ Error: --out must name a file prefix, not a directory (got " + out + ")\n");
        // The log is named by adding ".log" to the prefix, so "results/" would give a file called
        // just ".log" inside that directory.
        EXPECT_FALSE(testutil::fs::exists(dir.file("results/.log")));
    }
}

// An option the chosen analysis does not read is named in the run log; the run goes on.
TEST_F(ValidationTest, OptionsTheRouteIgnoresAreNamedInTheLog) {
    struct Case {
        Args args;
        // The line as logged, without its newline.
        std::string warning;  // "" : no warning
    };
    const Args pheno = {"--phefile", "p.txt", "--phe-pos", "2"};
    auto with = [&](Args a) {
        a.insert(a.end(), pheno.begin(), pheno.end());
        return a;
    };
    // --multi-kins names files that validation looks for, so they must exist. G, A and ped.txt do
    // not exist here, and those runs still reach the recording mode.
    const std::string k = kernels();
    const std::string unused_method = "⚠️  --multi-var-method is ignored without --multi-kins.";
    const std::string unused_pedigree = "⚠️  --pedigree is ignored: only --kinship and single-trait --MME runs read a "
                                        "pedigree.";
    // An option counts as ignored by the analysis chosen, not by the option alone.
    // --multi-var-method brings a warning with a plain --kin-file but none with --repeatability,
    // which builds a two-component model of its own. --pedigree brings none with single-trait
    // --MME.
    const std::vector<Case> cases = {
        {with({"--reml", "--kin-file", "G", "--multi-var-method", "exact-ai"}), unused_method},
        {with({"--reml", "--kin-file", "G", "--pedigree", "ped.txt"}), unused_pedigree},
        {with({"--predict", "--h2", "0.3", "--kin-file", "G", "--pedigree", "ped.txt"}), unused_pedigree},
        {with({"--reml", "--multi-kins", k, "--pedigree", "ped.txt"}), unused_pedigree},
        // read where they are used
        {with({"--reml", "--multi-kins", k, "--multi-var-method", "exact-ai"}), ""},
        {with({"--reml", "--repeatability", "--kin-file", "G", "--multi-var-method", "lowrank"}), ""},
        {with({"--reml", "--MME", "--kin-file", "A", "--pedigree", "ped.txt"}), ""},
    };
    for (const auto& c : cases) {
        // The first two words are often the same from row to row, so four are joined to tell the
        // cases apart. Each row has at least that many, since `with` adds four by itself.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(recorder.ran);
        const std::string log = log_text();
        if (c.warning.empty()) {
            // Looks for the common words instead of one message, so a warning about some other
            // option fails the case too.
            EXPECT_EQ(log.find("is ignored"), std::string::npos) << log;
        } else {
            // The added newline demands that the warning ends its line, with nothing after it.
            EXPECT_NE(log.find(c.warning + "\n"), std::string::npos) << log;
            // The warning belongs to the configuration part of the log, which comes before the
            // start line.
            EXPECT_LT(log.find(c.warning), log.find("🏃 Start analysis: "));
        }
    }
}

TEST_F(ValidationTest, MultiLineMessagesAreWrittenExactly) {
    struct Case {
        Args args;
        // The complete text of standard error, with its line ends. These cases check the follow-up
        // lines that expect_refusals() leaves out.
        std::string err;
    };
    const std::string missing = dir.file("G1");
    testutil::write_file(dir.file("G1.bin"), "");  // no G1.id and no file G1
    // A file of exactly this name counts as a text kernel, so in the row that lists G1 and G2 only
    // G1 is reported.
    testutil::write_file(dir.file("G2"), "");
    // The row with --component-names lists G2 twice so that both kernels are found and the count
    // is what fails, one name against two files. The message quotes the path as typed and the
    // forms that were tried, which is why it is put together from `missing`.
    const std::vector<Case> cases = {
        {{"--reml", "--two-traits", "--step-method", "dogleg", "--phefile", "p", "--phe-pos1", "2", "--phe-pos2", "3",
          "--kin-file", "G"},
         "❎ Error: --step-method dogleg is not supported for dense bivariate REML\n"
         "   Supported values: default | multi-try\n"},
        {{"--reml", "--var-method", "eigen", "--step-method", "gcta-ai"},
         "❎ Error: --step-method gcta-ai is not supported for single-trait dense REML (eigen/lowrank)\n"
         "   Supported values: default | line-search | dogleg\n"},
        {{"--kin-file", "a.bin,b.bin"},
         "❎ Error: --kin-file accepts exactly one relationship matrix file or prefix.\n"
         "   Detected comma-separated input: a.bin,b.bin\n"
         "   Multiple dense relationship matrices are supported only with --multi-kins.\n"
         "   Example: Quennix --reml --multi-kins K1,K2 --phefile pheno.txt --phe-pos 2\n"},
        {{"--reml", "--multi-kins", missing + "," + dir.file("G2"), "--phefile", "p", "--phe-pos", "2"},
         "❎ Error: Cannot find kinship file: " + missing + "\n   Tried formats:\n     - Binary: " + missing +
             ".bin + " + missing + ".id\n     - Text:   " + missing + "\n"},
        {{"--reml", "--multi-kins", dir.file("G2") + "," + dir.file("G2"), "--component-names", "A",
          "--phefile", "p", "--phe-pos", "2"},
         "❎ Error: Number of names != number of files\n"},
        {{"--reml", "--phefile", "p", "--phe-pos", "2"}, "❎ Error: Please provide --kin-file\n"},
        {{"--kinship"}, "❎  Error: Please provide --bedfile, or --pedigree.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(first_line(c.err));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        // An exact comparison also shows that help goes elsewhere: the bare --kinship row prints a
        // help text as well, but none of it may appear on standard error.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ValidationTest, HelpFollowsTheRowsThatAskForIt) {
    struct Case {
        Args args;
        std::string help_title;
    };
    // Command lines that name an analysis but give too little for it to start. The two-trait row
    // has a phenotype file and still gets the help, because its columns and kinship are absent.
    const std::vector<Case> cases = {
        {{"--kinship"}, "👪 Build relationship matrix / inverse matrix"},
        {{"--reml"}, "🔁 Perform REML analysis"},
        {{"--predict"}, "🔢 Predict breeding values (EBV)"},
        {{"--two-traits", "--phefile", "p"}, "🔢 Perform bivariate REML / genetic correlation analysis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.help_title);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 can match only at the very start, so this is a starts-with test:
        // the output opens with an empty line and then the title.
        EXPECT_EQ(r.out.rfind("\n" + c.help_title + "\n", 0), 0u);  // that help alone
        // The general help has this title, and it must not be printed along with the help of the
        // analysis.
        EXPECT_EQ(r.out.find("Quennix Help"), std::string::npos);
    }
}

TEST_F(ValidationTest, TwoTraitModeLineIsLoggedBeforeTheColumnCheck) {
    // Columns 3 and 3 are the only conflict. The remaining options are complete, so the run gets
    // as far as the column check.
    const auto r = run({"--two-traits", "--phe-pos1", "3", "--phe-pos2", "3", "--phefile", "p", "--kin-file", "G"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "❎ Error: The two phenotype columns must be different\n");
    // The full log is compared: the mode line first, then the error, and no start line. Standard
    // error holds the error alone, so the mode line goes to the log and not there.
    EXPECT_EQ(log_text(),
              "👉 Bivariate dense mode enabled: using dense kinship from --kin-file\n"
              "❎ Error: The two phenotype columns must be different\n");
}

TEST_F(ValidationTest, MultiKernelNotesAreKeptWhenALaterCheckFails) {
    // The kernels a and b do not exist, yet the message is about --he with --MME, so that check
    // comes before the search for the files. Without --multi-var-method the note about the default
    // method is due, and it has been logged by then.
    const auto r = run({"--reml", "--multi-kins", "a,b", "--MME", "--he"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(first_line(r.err), "❎ Error: --he / --he-regression currently supports dense --kin-file or "
                                 "--multi-kins only, not --MME sparse inverse mode");
    // Comparing the whole log shows that the note stays when the run is refused, that it comes
    // before the error, and that nothing else is written.
    EXPECT_EQ(log_text(),
              "ℹ️  --multi-kins defaults to matrix-free PCG-SLQ; use --multi-var-method exact-ai for the dense exact "
              "reference path.\n"
              "❎ Error: --he / --he-regression currently supports dense --kin-file or --multi-kins only, not --MME "
              "sparse inverse mode\n");
}

// Passing command lines: the configuration lines in the log, the settings the
// mode receives, and the log line the mode writes after them.
TEST_F(ValidationTest, ConfigurationLinesOfPassingRuns) {
    struct Case {
        // A function instead of a plain list: the loop below calls it when the row's turn comes.
        // The lambdas refer to `line` and `k`, so they are usable only inside this test.
        std::function<Args()> args;
        std::vector<std::string> log_lines;  // every line of the log before the start line
        // May be null for rows where only the log matters, and the loop tests for that before
        // calling it.
        std::function<void(const RunOptions&)> check;
    };
    const Args pheno = {"--phefile", "p.txt", "--phe-pos", "2"};
    auto line = [&](Args a) {
        a.insert(a.end(), pheno.begin(), pheno.end());
        return a;
    };
    // The kernel files are created once, before the first run. Their full paths are kept because
    // the log prints each component with its path.
    const std::string k = kernels();
    const std::string k1 = dir.file("K1"), k2 = dir.file("K2.txt");
    // The rows fix both wording and numbers. A ratio of 0.85 is shown as 85.00% and, with a
    // maximum rank of 150, draws two accuracy notes, while the defaults of the multi-kernel
    // low-rank row are 95.00% and 800. Method numbers stand for names: 1 is direct, 2 cholesky, 4
    // low-rank. An empty list means that the start line comes first in the log.
    const std::vector<Case> cases = {
        {[&] { return line({"--reml", "--kin-file", "G"}); },
         {"👉 Selected variance estimation method: PCG_SLQ"},
         [](const RunOptions& o) { EXPECT_EQ(o.covar_work, std::vector<int>{}); }},
        {[&] { return line({"--reml", "--kin-file", "G", "--var-method", "1"}); },
         {"👉 Selected variance estimation method: direct", "   ⚠️  Note: Direct method may be slow for large datasets"},
         nullptr},
        {[&] {
             return line({"--reml", "--kin-file", "G", "--var-method", "lowrank", "--lowrank-ratio", "0.85",
                          "--lowrank-maxrank", "150"});
         },
         {"👉 Selected variance estimation method: low-rank", "   ℹ️  Low-rank approximation parameters:",
          "      - Target variance ratio: 85.00%", "      - Maximum rank:          150",
          "   ⚠️  Low variance ratio (85.00%) may affect accuracy",
          "   ⚠️  Low max rank (150) may limit approximation quality"},
         nullptr},
        {[&] { return line({"--reml", "--kin-file", "G", "--he"}); },
         {"👉 Selected variance estimation method: HE regression", "   HE max pairs: 100000"},
         nullptr},
        {[&] { return line({"--predict", "--h2", "0.35", "--kin-file", "G"}); },
         {"⚠️  Note: Using input heritability h2 = 0.35, skipping REML estimation"},
         nullptr},
        {[&] { return line({"--reml", "--MME", "--kin-file", "Ainv"}); }, {}, nullptr},
        {[&] { return line({"--reml", "--multi-kins", k}); },
         {"ℹ️  --multi-kins defaults to matrix-free PCG-SLQ; use --multi-var-method exact-ai for the dense exact "
          "reference path.",
          "👉 Multi-component mode:", "   K1: " + k1, "   K2: " + k2, "👉 Multi-component REML method: pcg-slq",
          "   PCG-SLQ settings: hutch-score=48, probe-dist=rademacher, probe-seed=20260422, Lanczos k=30, PCG "
          "maxit=500, PCG tol=1e-5"},
         [](const RunOptions& o) {
             // Nothing on this command line names a method, so this is the default that validation
             // fills in. The names come from the file names: the prefix K1 stays as it is, and
             // K2.txt loses its extension.
             EXPECT_EQ(o.multi_var_method, MultiVarMethod::PcgSlq);
             EXPECT_EQ(o.component_names, std::vector<std::string>({"K1", "K2"}));
         }},
        {[&] {
             // Only the single-kernel option is given here, so low-rank is carried over to the
             // multi-kernel method with a warning. --hutch-score 3 leaves no trace in the log, as
             // the low-rank method prints other settings.
             return line({"--reml", "--multi-kins", k, "--var-method", "4", "--component-names", "Add,Dom",
                          "--hutch-score", "3"});
         },
         {"⚠️  --var-method low-rank is a single-component option; interpreting it as --multi-var-method low-rank "
          "for --multi-kins.",
          "👉 Multi-component mode:", "   Add: " + k1, "   Dom: " + k2, "👉 Multi-component REML method: low-rank",
          "   Low-rank settings: target ratio=95.00%, max total rank=800"},
         [](const RunOptions& o) { EXPECT_EQ(o.multi_var_method, MultiVarMethod::LowRank); }},
        {[&] {
             // Here both method options are given, and the multi-kernel one wins: cholesky is
             // named as ignored. The requested score of 3 appears as 5 in the settings line, and
             // "gauss" and "pcg" are accepted as short names.
             return line({"--reml", "--multi-kins", k, "--var-method", "2", "--multi-var-method", "pcg",
                          "--hutch-score", "3", "--probe-dist", "gauss", "--probe-seed", "7"});
         },
         {"⚠️  --var-method cholesky is ignored in --multi-kins mode because --multi-var-method pcg-slq was "
          "specified.",
          "👉 Multi-component mode:", "   K1: " + k1, "   K2: " + k2, "👉 Multi-component REML method: pcg-slq",
          "   PCG-SLQ settings: hutch-score=5, probe-dist=gaussian, probe-seed=7, Lanczos k=30, PCG maxit=500, PCG "
          "tol=1e-5"},
         nullptr},
        {[&] { return line({"--reml", "--multi-kins", k, "--he", "--multi-var-method", "exact"}); },
         {"👉 Multi-component mode:", "   K1: " + k1, "   K2: " + k2, "👉 Multi-component REML method: HE regression"},
         nullptr},
        {[&] {
             // Column 3 is given both as --htd-col and in --covar-pos, which is allowed, and it
             // must enter the factor list only once.
             return line({"--reml", "--kin-file", "G", "--test-day", "--htd-col", "3", "--dim-col", "4", "--covar-pos",
                          "3", "--qcovar-pos", "6"});
         },
         {"👉 Selected variance estimation method: PCG_SLQ"},
         [](const RunOptions& o) {
             // Positions are typed from 1 and stored from 0. Factor column 3 becomes 2. Covariate
             // column 6 becomes 5, and the --dim-col column 4 is added after it as 3.
             EXPECT_EQ(o.covar_work, std::vector<int>({2}));
             EXPECT_EQ(o.qcovar_work, std::vector<int>({5, 3}));
             EXPECT_EQ(o.covar_pos, std::vector<int>({2}));  // the typed lists stay as given
         }},
        {[&] {
             // The same two test-day columns as in the row before, now with --rr-order. Neither
             // may be added to the covariate lists, and no --var-method is given, so the note
             // about its default is expected.
             return line(
                 {"--reml", "--kin-file", "G", "--test-day", "--htd-col", "3", "--dim-col", "4", "--rr-order", "2"});
         },
         {"👉 Selected variance estimation method: dense RR-TDM exact AI dogleg",
          "   ℹ️  --var-method defaults are ignored in random-regression test-day mode unless you explicitly request "
          "--var-method pcg_slq"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.covar_work, std::vector<int>{});  // random regression models DIM itself
             EXPECT_EQ(o.qcovar_work, std::vector<int>{});
         }},
        {[&] {
             // An explicit cholesky does not choose a Cholesky fit here: the run stays with exact
             // AI, and the log says so. "ls" is a short form of line-search, as the first log line
             // shows.
             return line({"--reml", "--kin-file", "G", "--test-day", "--dim-col", "4", "--rr-order", "1",
                          "--var-method", "cholesky", "--step-method", "ls"});
         },
         {"👉 Selected variance estimation method: dense RR-TDM exact AI line-search",
          "   ℹ️  Dense RR-TDM currently maps --var-method cholesky to exact AI line-search unless explicit pcg_slq "
          "is requested."},
         nullptr},
        {[&] {
             // Only an explicit pcg_slq leads to the matrix-free fit. The same method as a mere
             // default gives exact AI, as the row with --rr-order 2 shows.
             return line({"--reml", "--kin-file", "G", "--test-day", "--dim-col", "4", "--rr-order", "1",
                          "--var-method", "pcg_slq"});
         },
         {"👉 Selected variance estimation method: dense RR-TDM matrix-free PCG-SLQ dogleg",
          "   RR-TDM PCG-SLQ settings: hutch-score=48, probe-dist=rademacher, probe-seed=20260422, Lanczos k=30, PCG "
          "maxit=500, PCG tol=1e-5"},
         nullptr},
        {[&] {
             // One shared list for two traits: it is copied to both, with a note for the factors
             // and another for the covariates.
             return Args{"--two-traits", "--MME", "--reml", "--kin-file", "A", "--phefile", "p", "--phe-pos1", "2",
                         "--phe-pos2", "3", "--covar-pos", "4", "--qcovar-pos", "5,6"};
         },
         {"👉 Bivariate MME mode enabled: using sparse Ainv/Hinv from --kin-file",
          "⚠️  Note: Using --covar-pos for both traits. Consider using --covar-pos1 and --covar-pos2 for "
          "trait-specific covariates.",
          "⚠️  Note: Using --qcovar-pos for both traits. Consider using --qcovar-pos1 and --qcovar-pos2 for "
          "trait-specific covariates."},
         [](const RunOptions& o) {
             // Stored from 0 again: column 4 becomes 3 for both traits, and columns 5 and 6 become
             // 4 and 5.
             EXPECT_EQ(o.covar_pos1, std::vector<int>({3}));
             EXPECT_EQ(o.covar_pos2, std::vector<int>({3}));
             EXPECT_EQ(o.qcovar_pos2, std::vector<int>({4, 5}));
         }},
        {[&] {
             // A list of its own for trait 1 switches the shared --covar-pos off altogether.
             // Column 5 is stored as 4 for trait 1, column 4 is used nowhere, and trait 2 has no
             // factors. The note about sharing is not logged either.
             return Args{"--two-traits", "--kin-file", "G", "--phefile", "p", "--phe-pos1", "2", "--phe-pos2", "3",
                         "--covar-pos", "4", "--covar-pos1", "5"};
         },
         {"👉 Bivariate dense mode enabled: using dense kinship from --kin-file"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.covar_pos1, std::vector<int>({4}));
             EXPECT_TRUE(o.covar_pos2.empty());
         }},
        {[&] { return Args{"--kinship", "--bedfile", "d", "--threads", "2"}; }, {}, nullptr},
        {[&] { return Args{"--QC", "--bedfile", "d", "--out", "q", "--maf", "0", "--threads", "-2"}; },
         {},
         [](const RunOptions& o) { EXPECT_EQ(o.threads, 1); }},
    };
    // The QC row at the end of the table expects --threads -2 to be raised to 1, where the REML,
    // two-trait and kinship runs refuse a count below 1.
    for (const auto& c : cases) {
        const Args args = c.args();
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(recorder.ran);
        const auto lines = testutil::read_lines(dir.file("run.log"));
        const std::size_t n = c.log_lines.size();
        // Must stop the case on a mismatch, because the lines below index up to n + 2. For the HE
        // row with --kin-file, n is 2 and the log has 5 lines: two of configuration, the start
        // line, an empty one and the mode's. An unexpected extra note fails here too.
        ASSERT_EQ(lines.size(), n + 3);  // then the start line, an empty line and the mode's line
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(lines[i], c.log_lines[i]);
        // Only the beginning is compared; the rest of the start line is left open.
        EXPECT_EQ(lines[n].rfind("🏃 Start analysis: ", 0), 0u);
        // no configuration line leaves its number format on the log stream
        EXPECT_EQ(lines[n + 2], "mode value 0.123457");
        if (c.check) c.check(recorder.seen);
    }
}

TEST(StepMethod, ModelClassificationAndSupport) {
    struct Case {
        Args args;
        std::string label;
        StepMethod model_default;
        // Compared as a vector, so the order counts as well. It is also the order in which a
        // refusal lists the supported values.
        std::vector<StepMethod> accepted;
    };
    const StepMethod LS = STEP_LINE_SEARCH, DL = STEP_DOGLEG, MT = STEP_MULTI_TRY, AH = STEP_AI_HALVING,
                     GA = STEP_GCTA_AI;
    // These lines are only parsed, not validated, so they may lack --reml or combine options that
    // a real run refuses. That lets a row show which option decides: --rr-order goes before
    // --two-traits and --maternal-env, --maternal-genetic before --maternal-env, and --MME before
    // --multi-kins. The eigen/lowrank family has no step rule of its own and reports STEP_DEFAULT.
    const std::vector<Case> cases = {
        {{"--test-day", "--rr-order", "1", "--maternal-env"}, "dense RR-TDM", DL, {DL, LS}},
        {{"--MME", "--test-day", "--rr-order", "1", "--two-traits"}, "sparse MME RR-TDM", DL, {DL}},
        {{"--repeatability"}, "dense multi-component exact AI / repeatability / maternal-env REML", DL, {DL, LS, GA}},
        {{"--multi-kins", "a,b", "--multi-var-method", "lr"}, "dense multi-component PCG-SLQ/low-rank REML", DL,
         {DL, LS}},
        {{"--maternal-env", "--maternal-genetic"}, "dense maternal-genetic REML", DL, {DL}},
        {{"--MME", "--maternal-env"}, "sparse MME repeatability / maternal REML", DL, {DL}},
        {{"--two-traits"}, "dense bivariate REML", MT, {MT}},
        {{"--two-traits", "--MME"}, "sparse bivariate MME REML", AH, {AH, DL}},
        {{"--MME", "--multi-kins", "a,b"}, "single-trait MME REML", LS, {LS, DL}},
        {{"--var-method", "cholesky"}, "single-trait dense REML (direct/cholesky/pcg_slq)", LS, {LS, DL}},
        {{"--var-method", "lowrank"}, "single-trait dense REML (eigen/lowrank)", STEP_DEFAULT, {LS, DL}},
    };
    for (const auto& c : cases) {
        // Takes the parser's warnings, which this test does not look at.
        std::ostringstream warn;
        const StepMethodModel m = classify_step_method_model(parse_command_line(c.args, warn));
        EXPECT_EQ(m.label, c.label);
        EXPECT_EQ(m.model_default, c.model_default) << c.label;
        EXPECT_EQ(m.accepted, c.accepted) << c.label;
    }

    struct Support {
        StepMethod requested, model_default;
        std::vector<StepMethod> accepted;
        bool ok;
    };
    // A request for the default passes whatever the model's own default is, even if that is
    // STEP_DEFAULT. Any other request has to be in the accepted list: line-search fails where only
    // dogleg is accepted. The value 9 is no known method and is refused as well.
    const std::vector<Support> support = {
        {STEP_DEFAULT, STEP_DEFAULT, {LS, DL}, true},  // "default" with no model default
        {STEP_DEFAULT, MT, {MT}, true},
        {DL, DL, {DL, LS}, true},
        {LS, DL, {DL}, false},
        {GA, STEP_DEFAULT, {LS, DL}, false},
        {static_cast<StepMethod>(9), LS, {LS}, false},
    };
    for (const auto& s : support) {
        std::ostringstream err;
        EXPECT_EQ(step_method_supported(s.requested, s.model_default, s.accepted, "model", err), s.ok);
        // The message and the result go together: a refusal writes something, and an accepted
        // method writes nothing.
        EXPECT_EQ(err.str().empty(), s.ok);
    }
    std::ostringstream err;
    // The return value is left aside, since the loop above covers it; here the wording counts. An
    // unknown value is printed as "default", and "default" heads the supported values although the
    // list passed in holds only two methods.
    step_method_supported(static_cast<StepMethod>(9), LS, {LS, DL}, "some model", err);
    EXPECT_EQ(err.str(),
              "❎ Error: --step-method default is not supported for some model\n"
              "   Supported values: default | line-search | dogleg\n");
}

TEST(MultiKernelFiles, FoundByTheFormOfTheName) {
    testutil::TempDir dir;
    const auto f = [&](const std::string& name) { return dir.file(name); };
    testutil::write_file(f("pair.bin"), "");
    testutil::write_file(f("pair.id"), "");
    testutil::write_file(f("half.bin"), "");  // no .id
    testutil::write_file(f("half"), "");      // but a file of the prefix's own name
    testutil::write_file(f("table.txt"), "");
    testutil::write_file(f("K.txt.gz"), "");
    // A directory whose name ends in .bin: the extension must be looked for in the last part of
    // the path. If it were looked for in the whole path, runs.bin/G could be taken for a binary
    // file name.
    testutil::fs::create_directory(f("runs.bin"));
    testutil::write_file(f("runs.bin/G.bin"), "");
    testutil::write_file(f("runs.bin/G.id"), "");
    struct Case {
        std::string path;
        bool found;
    };
    // The same files give different answers by the form of the name. "half.bin" exists but is not
    // found, because a .bin name needs its .id beside it, while "half" is found as a file of that
    // very name. "pair" and "pair.bin" both lead to the complete pair, and names with .txt or
    // .txt.gz need just the file itself.
    const std::vector<Case> cases = {
        {f("pair"), true},          {f("pair.bin"), true},      {f("half"), true},
        {f("half.bin"), false},     {f("table.txt"), true},     {f("missing.txt"), false},
        {f("K.txt.gz"), true},      {f("missing"), false},      {f("runs.bin/G"), true},
        {f("runs.bin/G.bin"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(multi_kernel_file_found(c.path), c.found) << c.path;
}

}  // namespace

}  // namespace quennix
