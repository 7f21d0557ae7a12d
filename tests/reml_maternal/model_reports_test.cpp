// The result and breeding-value files of the repeatability and maternal
// models, against golden files written from the layout rules, and their
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/output_file.h"
#include "core/run_info.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_multi/multi_fixtures.h"
#include "test_util.h"

namespace quennix {

namespace {

using multi_fixtures::TempLog;
using multi_fixtures::vec;

// The expected texts are compared byte for byte, so a change of layout in the writers needs the
// matching golden file changed as well.
std::string golden(const std::string& name) { return testutil::read_file(testutil::data_path("reml_maternal/" + name)); }

// The log text with the temporary folder written as OUT.
std::string log_with_out(TempLog& t, const std::string& dir) {
    std::string text = t.text();
    // Replaces every occurrence, searching from the start again each time. This ends because the
    // replacement does not contain the folder path; an empty dir would loop forever.
    for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "OUT");
    return text;
}

MultiComponentREMLResult record(const Eigen::VectorXd& sigma, const Eigen::VectorXd& sigma_se) {
    MultiComponentREMLResult r;
    r.sigma = sigma;
    r.sigma_se = sigma_se;
    // The sums take entry 2 as the residual, which holds for three components. In a four-component
    // record entry 2 is the covariance, so such a caller must set h2 and total_h2 itself.
    const double T = sigma[0] + sigma[1] + sigma[2];
    r.h2 = vec({sigma[0] / T, sigma[1] / T});
    r.total_h2 = (sigma[0] + sigma[1]) / T;
    r.converged = true;
    r.boundary_flags = Eigen::VectorXi::Zero(sigma.size());
    // One trace entry is enough for the writers to produce the iteration file; a test that clears
    // the trace expects no such file.
    MultiComponentREMLIterTraceRecord rec;
    rec.iter = 1;
    rec.sigma = sigma;
    r.trace.push_back(rec);
    return r;
}

class ModelReports : public ::testing::Test {
protected:
    void SetUp() override {
        // These globals would otherwise differ from run to run, and the output is compared with
        // fixed files. They are set before each test because they are shared by the whole program.
        g_run_timestamp = "2026-01-02 03:04:05";
        g_full_command_line = "quennix --golden";
    }
    // GoogleTest creates a new fixture object for each test, so tests do not see each other's
    // files.
    testutil::TempDir out;
    std::string prefix(const std::string& name) const { return out.file(name); }
    // One name serves as the output prefix and as the stem of both golden files. The log must be
    // the one passed to the writer, with nothing else logged to it before.
    void expect_golden(TempLog& t, const std::string& name) {
        EXPECT_EQ(testutil::read_file(prefix(name) + ".variance_components.txt"),
                  golden(name + ".variance_components.txt"));
        EXPECT_EQ(log_with_out(t, out.path().string()), golden(name + ".log"));
    }
};

TEST_F(ModelReports, RepeatabilityWithAnNaStandardErrorAndABoundaryComponent) {
    // The middle component combines a very small estimate with a missing standard error, to
    // exercise number formatting and the missing-value text in the same row.
    MultiComponentREMLResult r = record(vec({0.42, 1.234e-05, 1.3}), vec({0.11, MULTI_REML_NA_SE, 0.2}));
    r.h2_se = vec({0.05, MULTI_REML_NA_SE});
    // The residual share is one minus the total share, so both have the same standard error.
    r.total_h2_se = r.e2_se = 0.049;
    r.iterations = 7;
    r.logL = -123.456789;
    r.method = KnownRemlMethod::ExactAiDogleg;
    r.boundary = true;
    // One flag per component, set for the second, in agreement with the warning text below.
    r.boundary_flags = (Eigen::VectorXi(3) << 0, 1, 0).finished();
    r.warnings = {"Variance component PermanentEnv is near the lower boundary; interpret its estimate and SE "
                  "cautiously."};
    TempLog t;
    writeRepeatabilityResults(r, prefix("repeatability"), {{"Analysis", "Single-trait repeatability model"},
                                                           {"Phenotype file", "rep.txt"},
                                                           {"HTD column", "NA"},
                                                           {"Effective records", "12"}},
                              t.log);
    expect_golden(t, "repeatability");
    EXPECT_TRUE(std::filesystem::exists(prefix("repeatability") + ".iteration.csv"));
    // A missing standard error is passed as a number, so this makes sure that no -9999 reaches the
    // reader of the file.
    EXPECT_EQ(testutil::read_file(prefix("repeatability") + ".variance_components.txt").find("-9999"),
              std::string::npos);
}

TEST_F(ModelReports, MaternalEnvironmentAndBothMaternalGeneticLayouts) {
    {
        MultiComponentREMLResult r = record(vec({0.6, 0.25, 1.2}), vec({0.1, 0.05, 0.15}));
        r.h2_se = vec({0.04, 0.02});
        r.total_h2_se = r.e2_se = 0.03;
        r.iterations = 5;
        r.logL = -88.0;
        r.method = KnownRemlMethod::PcgSlqDogleg;
        TempLog t;
        writeMaternalEnvResults(r, prefix("maternal_env"), {{"Analysis", "Single-trait maternal-environment model"}},
                                t.log);
        expect_golden(t, "maternal_env");
    }
    {
        // HE: no likelihood, no standard error, no trace.
        MultiComponentREMLResult r =
            record(vec({0.5, 0.2, 1.1}), Eigen::VectorXd::Constant(3, MULTI_REML_NA_SE));
        r.h2_se = Eigen::VectorXd::Constant(2, MULTI_REML_NA_SE);
        r.method = KnownRemlMethod::He;
        // record() added a trace entry. Without it no iteration file may be written, as the last
        // check of this block confirms.
        r.trace.clear();
        TempLog t;
        // The same writer serves both maternal-genetic layouts. This record has three variance
        // components; the one in the next block has a fourth for the covariance.
        writeMaternalGeneticResults(r, prefix("maternal_genetic3"), {}, t.log);
        expect_golden(t, "maternal_genetic3");
        EXPECT_FALSE(std::filesystem::exists(prefix("maternal_genetic3") + ".iteration.csv"));
    }
    {
        // sigma_am / sqrt(sa2 sm2) = 0.99975: flagged; three flags for four rows leave every status empty.
        MultiComponentREMLResult r = record(vec({0.5, 0.3, 0.3872, 1.0}), vec({0.1, 0.08, 0.05, 0.12}));
        // The total is 0.5 + 0.3 + 1.0, without the covariance 0.3872. It replaces the shares from
        // record(), which had counted the covariance as the residual, and gives 0.278, 0.167 and a
        // total of 0.444.
        const double D = 1.8;
        r.h2 = vec({0.5 / D, 0.3 / D, 0.3872 / std::sqrt(0.15)});
        r.h2_se = vec({0.03, 0.02, 0.01});
        r.total_h2 = 0.8 / D;
        r.total_h2_se = 0.04;
        r.iterations = 9;
        r.logL = -250.125;
        r.method = KnownRemlMethod::CorrelatedExactAi;
        r.boundary_flags = (Eigen::VectorXi(3) << 0, 0, 1).finished();
        TempLog t;
        writeMaternalGeneticResults(r, prefix("maternal_genetic4"), {}, t.log);
        expect_golden(t, "maternal_genetic4");
    }
}

TEST_F(ModelReports, TestDayTitleFollowsTheAnalysisRow) {
    struct Case {
        InputSummary summary;
        std::string title;
    };
    // The value of the row is matched without regard to case, as TEST-DAY shows, but the key is
    // not: a lower-case "analysis" leaves the plain title.
    const std::vector<Case> cases = {
        {{{"Analysis", "Single-trait TEST-DAY repeatability model"}}, "Single-Trait Test-Day Repeatability Model Results"},
        {{{"analysis", "Single-trait test-day repeatability model"}}, "Single-Trait Repeatability Model Results"},
        {{{"Analysis", "Single-trait repeatability model"}}, "Single-Trait Repeatability Model Results"},
    };
    for (const Case& c : cases) {
        TempLog t;
        writeRepeatabilityResults(record(vec({1, 1, 1}), vec({1, 1, 1})), prefix("td"), c.summary, t.log);
        const std::vector<std::string> lines = testutil::read_lines(prefix("td") + ".variance_components.txt");
        // The title is the second line of the file, and the log repeats it. The cases reuse one
        // prefix, so each write has to replace the previous file.
        EXPECT_EQ(lines.at(1), c.title);
        EXPECT_NE(t.text().find("📊 " + c.title + "\n"), std::string::npos);
    }
}

TEST_F(ModelReports, RefusalsNameTheProblemAndLeaveNoFile) {
    TempLog t;
    EXPECT_THROW(
        {
            try {
                writeRepeatabilityResults(record(vec({1, 1}), vec({1, 1})), prefix("short"), {}, t.log);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Repeatability result is unavailable because fewer than 3 variance components were "
                             "returned.");
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception; it is also
                // what fails the test if nothing is thrown.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(prefix("short") + ".variance_components.txt"));

    // A folder where the result file should go: an error naming the path, and no trace beside it.
    std::filesystem::create_directory(prefix("blocked") + ".variance_components.txt");
    try {
        writeMaternalEnvResults(record(vec({1, 1, 1}), vec({1, 1, 1})), prefix("blocked"), {}, t.log);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(prefix("blocked") + ".variance_components.txt"), std::string::npos);
    }
    // The result file has to be dealt with before the trace, or a failed write would leave an
    // iteration file without its results.
    EXPECT_FALSE(std::filesystem::exists(prefix("blocked") + ".iteration.csv"));
}

// Builds a prediction result by hand, with the total as the sum of both parts, so the writers can
// be tested without fitting a model.
MultiComponentResult effects(const Eigen::VectorXd& genetic, const Eigen::VectorXd& second) {
    MultiComponentResult r;
    r.component_ebv = {genetic, second};
    r.total_ebv = genetic + second;
    return r;
}

TEST_F(ModelReports, EbvFilesInBothLayouts) {
    const std::vector<std::string> ids = {"A1", "B2", "C3"};
    // The values include a very small number, a zero and negative ones, because the golden files
    // also fix how such numbers are printed.
    const MultiComponentResult e = effects(vec({0.5, 0.00001234, -2.0}), vec({-0.1, 0.0, 1.0}));
    RepeatabilityReliabilityStats rel;
    rel.ok = true;
    // The PEVs include zero and a negative value, and the reliabilities both ends of their range,
    // 0 and 1. These inputs test the printing and are not meant to be consistent with each other.
    rel.pev_genetic = vec({0.04, 0.0, -0.5});
    rel.rel_genetic = vec({0.6, 1.0, 0.0});
    rel.pev_second = vec({0.09, 0.25, 0.01});
    rel.rel_second = vec({0.1, 0.0, 0.9});
    TempLog t;
    writeRepeatabilityEBV(e, ids, prefix("rel"), t.log, &rel);
    EXPECT_EQ(testutil::read_file(prefix("rel") + ".ebv"), golden("repeatability_reliability.ebv"));
    // Without the reliability argument the PEV and reliability columns are left out.
    writeRepeatabilityEBV(e, ids, prefix("short"), t.log);
    EXPECT_EQ(testutil::read_file(prefix("short") + ".ebv"), golden("repeatability.ebv"));

    // A record of the wrong length, or not valid, gives the short layout.
    rel.pev_second = vec({0.09});
    // One PEV for three animals. This changes rel for good, so it has to come after the write that
    // needs the complete record.
    writeMaternalEnvEBV(e, ids, prefix("env"), t.log, &rel);
    EXPECT_EQ(testutil::read_file(prefix("env") + ".ebv"), golden("maternal_env.ebv"));
    // No animals: the header alone, and still the saved line.
    writeMaternalGeneticEBV(effects(Eigen::VectorXd(0), Eigen::VectorXd(0)), {}, prefix("empty"), t.log);
    EXPECT_EQ(testutil::read_file(prefix("empty") + ".ebv"), "ID\tEBV\tMaternalGenetic\n");
    const std::string log = log_with_out(t, out.path().string());
    EXPECT_NE(log.find("✓ Repeatability EBV saved to: OUT/rel.ebv\n"), std::string::npos);
    EXPECT_NE(log.find("✓ Maternal-genetic effects saved to: OUT/empty.ebv\n"), std::string::npos);
    // The maternal-environment writer adds a note after its saved line, and the search string
    // spans both lines, so their order is checked too.
    EXPECT_NE(log.find("✓ Maternal-environment effects saved to: OUT/env.ebv\nℹ️  No per-ID total effect column is "
                       "written because direct genetic and maternal-environment effects act on different biological "
                       "roles.\n"),
              std::string::npos);
}

TEST_F(ModelReports, EbvRefusals) {
    TempLog t;
    // Just one component, whereas both writers it is given to need two.
    MultiComponentResult one;
    one.component_ebv = {vec({1.0})};
    struct Case {
        // The lambdas capture the local objects by reference and run in the loop below, so those
        // objects must be declared outside the loop and before the table.
        std::function<void()> write;
        std::string message;
    };
    const MultiComponentResult two = effects(vec({1.0, 2.0}), vec({0.0, 0.0}));
    const std::vector<Case> cases = {
        {[&] { writeRepeatabilityEBV(one, {"A"}, prefix("x"), t.log); },
         "Repeatability EBV output requires genetic and permanent-environment effects"},
        {[&] { writeMaternalGeneticEBV(one, {"A"}, prefix("x"), t.log); },
         "Maternal-genetic EBV output requires direct genetic and maternal-genetic effects"},
        {[&] { writeMaternalEnvEBV(two, {"A"}, prefix("x"), t.log); }, "Maternal-environment EBV size mismatch"},
        {[&] { writeRepeatabilityEBV(two, {"A", "B"}, out.file("no/such/dir/x"), t.log); },
         "Cannot write repeatability EBV file: " + out.file("no/such/dir/x") + ".ebv"},
    };
    for (const Case& c : cases) {
        try {
            c.write();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The refusals for missing components and for the size mismatch share this prefix, so one
    // check shows that none of them left a file behind.
    EXPECT_FALSE(std::filesystem::exists(prefix("x") + ".ebv"));
}

}  // namespace

}  // namespace quennix
