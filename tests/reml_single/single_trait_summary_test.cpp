// The dense single-trait result contract and result file.
#include "reml_single/single_trait_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/errors.h"
#include "core/run_info.h"
#include "reml_single/dense_single_result.h"
#include "test_util.h"

namespace quennix {

namespace {

// Compares unequal to everything, itself included, hence the std::isnan checks below.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(DenseSingleVarianceRecord, NoFitAndMadeRecordsFollowTheTwoVariances) {
    // The no-fit record has converged set to true, so valid is the field that tells it from a
    // usable fit.
    const DenseSingleVarianceRecord none = DENSE_SINGLE_NO_FIT;
    EXPECT_FALSE(none.valid);
    EXPECT_TRUE(none.converged);
    EXPECT_EQ(none.iterations, 0);
    for (double v : {none.sigma_a2, none.sigma_e2, none.se_sigma_a2, none.se_sigma_e2, none.h2, none.se_h2})
        EXPECT_TRUE(std::isnan(v));

    struct Case {
        double sigma_a2, sigma_e2;
        bool valid;
    };
    // A valid record needs both variances strictly above zero, with no tolerance: -1e-9 already
    // fails, and so does a NaN. The first case gives h2 = 1 / (1 + 3) = 0.25.
    const Case cases[] = {{1.0, 3.0, true}, {0.0, 3.0, false}, {1.0, -1e-9, false}, {NaN, 1.0, false},
                          {1.0, NaN, false}};
    for (const auto& c : cases) {
        // The converged flag is passed as false in every case, so the first one shows that a
        // record can be valid without having converged.
        const DenseSingleVarianceRecord r = make_dense_single_variance_record(false, c.sigma_a2, c.sigma_e2, 0.1, 0.2,
                                                                             0.05, 7);
        EXPECT_EQ(r.valid, c.valid) << c.sigma_a2 << " " << c.sigma_e2;
        EXPECT_FALSE(r.converged);
        if (c.valid) {
            EXPECT_DOUBLE_EQ(r.h2, c.sigma_a2 / (c.sigma_a2 + c.sigma_e2));
        }
        EXPECT_EQ(r.se_sigma_a2, 0.1);
        EXPECT_EQ(r.se_sigma_e2, 0.2);
        EXPECT_EQ(r.se_h2, 0.05);
        EXPECT_EQ(r.iterations, 7);
    }
    // The limit has a floor of three iterations: 0 and -4 both give 3, while 30 is kept.
    EXPECT_EQ(dense_reml_iteration_limit(0), 3);
    EXPECT_EQ(dense_reml_iteration_limit(-4), 3);
    EXPECT_EQ(dense_reml_iteration_limit(30), 30);
}

TEST(DenseSingleMethodBreakdown, EngineAndStepNames) {
    struct Case {
        DenseRemlMethod method;
        StepMethod step;
        const char* engine;
        const char* step_name;
    };
    // With STEP_DEFAULT the step name depends on the method: Eigen and LowRank give default-ai,
    // the other three line-search. A known step chosen explicitly keeps its own name, and the
    // unknown value 9 becomes "default". A method number outside the enum gives the generic engine
    // name and an empty step name, even with STEP_DOGLEG.
    const Case cases[] = {
        {DenseRemlMethod::Direct, STEP_DEFAULT, "dense single-trait direct AI-REML", "line-search"},
        {DenseRemlMethod::Cholesky, STEP_DEFAULT, "dense single-trait cholesky AI-REML", "line-search"},
        {DenseRemlMethod::Eigen, STEP_DEFAULT, "dense single-trait eigen REML", "default-ai"},
        {DenseRemlMethod::LowRank, STEP_DEFAULT, "dense single-trait low-rank REML", "default-ai"},
        {DenseRemlMethod::PcgSlq, STEP_DEFAULT, "dense single-trait PCG-SLQ REML", "line-search"},
        {DenseRemlMethod::Eigen, STEP_LINE_SEARCH, "dense single-trait eigen REML", "line-search"},
        {DenseRemlMethod::Direct, STEP_DOGLEG, "dense single-trait direct AI-REML", "dogleg"},
        {DenseRemlMethod::LowRank, STEP_MULTI_TRY, "dense single-trait low-rank REML", "multi-try"},
        {DenseRemlMethod::PcgSlq, STEP_AI_HALVING, "dense single-trait PCG-SLQ REML", "ai-halving"},
        {DenseRemlMethod::Cholesky, STEP_GCTA_AI, "dense single-trait cholesky AI-REML", "gcta-ai"},
        {DenseRemlMethod::Direct, static_cast<StepMethod>(9), "dense single-trait direct AI-REML", "default"},
        {static_cast<DenseRemlMethod>(0), STEP_DOGLEG, "dense single-trait REML", ""},
        {static_cast<DenseRemlMethod>(6), STEP_DEFAULT, "dense single-trait REML", ""},
    };
    for (const auto& c : cases) {
        const auto names = denseSingleMethodBreakdown(c.method, c.step);
        EXPECT_EQ(names.first, c.engine) << dense_reml_method_number(c.method) << " " << c.step;
        EXPECT_EQ(names.second, c.step_name) << dense_reml_method_number(c.method) << " " << c.step;
    }
}

// Compares whole result files as text. SetUp fixes the run time and command line, which are
// printed in the head; write() produces a file and reads it back; head() builds the expected text
// that the different forms share. GoogleTest constructs a new fixture, and with it a new dir
// object, for each test.
class SummaryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_run_timestamp = "2026-01-02 03:04:05";
        g_full_command_line = "quennix --reml";
    }

    // The writer takes a path prefix and adds .variance_components.txt itself. If it throws, the
    // exception leaves here before the read, which the numerical-failure test relies on.
    std::string write(const DenseSingleVarianceRecord& fit, const BoundaryDiagnostic& boundary) {
        writeSingleTraitSummaryResult(dir.file("R"), "dense single-trait direct AI-REML", "line-search", fit,
                                      boundary, {{"Analysis", "Dense single-trait REML"}, {"Fixed effects", "2"}});
        return testutil::read_file(dir.file("R.variance_components.txt"));
    }

    // The version is spelled out here, so it has to change with the program's. A warnings block
    // must begin and end with a newline: it then has a blank line on either side, while the empty
    // default leaves a single blank line before the engine.
    static std::string head(const std::string& convergence, const std::string& warnings = "") {
        const std::string rule(80, '=');
        return rule + "\nSingle-Trait REML Analysis Results\n" + rule +
               "\nSoftware: Quennix\nVersion: v1.3.1\nRun time: 2026-01-02 03:04:05\nCommand: quennix --reml\n"
               "Method: dense single-trait direct AI-REML\nConvergence: " + convergence +
               "\n\nInput Summary:\n  Analysis: Dense single-trait REML\n  Fixed effects: 2\n" + warnings +
               "\nREML engine: dense single-trait direct AI-REML\nStep method: line-search\n\n";
    }

    testutil::TempDir dir;
};

TEST_F(SummaryFileTest, ValidRecordGivesTheVarianceTable) {
    // The heritability follows from the variances: 0.25 / (0.25 + 0.75) = 0.25. Empty Status cells
    // are padded with blanks, which count in the comparison.
    const DenseSingleVarianceRecord fit = make_dense_single_variance_record(true, 0.25, 0.75, 0.1, 0.05, 0.08, 5);
    const std::string expected = head("Converged") +
                                 "Variance Components:\n"
                                 "           Component       Variance             SE       Status\n" +
                                 std::string(64, '-') + "\n" +
                                 "             Genetic           0.25            0.1              \n"
                                 "            Residual           0.75           0.05              \n\n"
                                 "Heritability:\n  h2: 0.25\tSE=0.08\n";
    EXPECT_EQ(write(fit, {}), expected);
}

TEST_F(SummaryFileTest, ComponentNearZeroIsMarkedBoundaryWithItsWarning) {
    // Stopped at its limit: NaN standard errors, the heritability diagnosis in
    // the head, and labelled as not converged (as the console says) although
    // it sits at a boundary.
    const DenseSingleVarianceRecord fit = make_dense_single_variance_record(false, 1e-7, 1.0, NaN, NaN, NaN, 30);
    BoundaryDiagnostic h2_boundary;
    h2_boundary.flagged = true;
    // Only this message is handed in; the not-converged warning, the Boundary status and the
    // paragraph under the table come from the writer.
    h2_boundary.messages = {"Heritability is near 0; genetic variance may be on the lower boundary."};
    const std::string expected =
        head("Not converged",
             "\nWarnings:\n  - Heritability is near 0; genetic variance may be on the lower boundary.\n"
             "  - The fit did not converge, so its standard errors are written as NA.\n") +
        "Variance Components:\n"
        "           Component       Variance             SE       Status\n" +
        std::string(64, '-') + "\n" +
        "             Genetic    1.00000e-07             NA      Boundary\n"
        "            Residual              1             NA              \n\n"
        "⚠️  Boundary convergence detected.\n"
        "   - Genetic variance is near the lower boundary (variance=1.00e-07, proportion=1e-07); interpret this "
        "component and its SE cautiously.\n"
        "Heritability:\n  h2: 1.00000e-07\tSE=NA\n";
    EXPECT_EQ(write(fit, h2_boundary), expected);
}

TEST_F(SummaryFileTest, AnEstimateThatIsNotANumberIsANumericalFailureAndNoFile) {
    // An overflowed variance passes the record's own positivity test.
    const DenseSingleVarianceRecord fit =
        make_dense_single_variance_record(true, std::numeric_limits<double>::infinity(), 0.75, 0.1, 0.05, 0.08, 5);
    // Infinity is above zero, so the record counts as valid, while its h2 is infinity over
    // infinity, a NaN. The refusal must therefore come from the writer.
    ASSERT_TRUE(fit.valid);
    EXPECT_THROW(write(fit, {}), NumericalFailure);
    EXPECT_FALSE(std::filesystem::exists(dir.file("R.variance_components.txt")));
}

TEST_F(SummaryFileTest, InvalidRecordGivesTheShortFormWithTheReturnedH2) {
    // Starting from the no-fit constant keeps valid false, which selects the short form. Its
    // converged flag is true and its h2 is NaN, so both are set here.
    DenseSingleVarianceRecord fit = DENSE_SINGLE_NO_FIT;
    fit.converged = false;
    fit.h2 = 0.4;
    const std::string expected =
        head("Not converged") +
        "Heritability:\n  h2: 0.4\n\nNote:\n"
        "  This summary is written for single dense REML methods that currently return h2 only.\n"
        "  Full Var(G)/Var(E) reporting will require changing those legacy methods to return structured variance "
        "components.\n";
    EXPECT_EQ(write(fit, {}), expected);
}

TEST_F(SummaryFileTest, UnwritablePathIsAnErrorNamingIt) {
    // The directory "missing" is not created, so the file cannot be opened. The writer is called
    // directly because write() has a fixed prefix, and h2 is made finite so that the path is the
    // only thing wrong.
    const std::string prefix = dir.file("missing/R");
    DenseSingleVarianceRecord fit = DENSE_SINGLE_NO_FIT;
    fit.h2 = 0.5;
    try {
        writeSingleTraitSummaryResult(prefix, "e", "s", fit, {}, {});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(prefix + ".variance_components.txt"), std::string::npos) << e.what();
    }
}

}  // namespace

}  // namespace quennix
