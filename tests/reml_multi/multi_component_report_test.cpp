/*
 * Pins down the text that the multi-component report writes to its result file, trace file and
 * log. The tests fill in result structs by hand, without any fit, and compare the output with
 * literal text, so a change of width, rounding or wording shows up at once. Where the result file
 * is written in full, run time and command line come from globals, which a guard object sets and
 * puts back. The later tests cover number formats, missing values, failures and which files exist
 * after a run.
 */
#include "reml_multi/multi_component_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/errors.h"
#include "core/run_info.h"
#include "core/version.h"
#include "multi_fixtures.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// The constants are chosen for printing and do not describe a real iteration: score_norm at 1e-20,
// for instance, must not be rounded to zero in the trace. probes_used and the Monte Carlo errors
// keep their defaults.
MultiComponentREMLIterTraceRecord record(int iter, double logL, Eigen::VectorXd sigma) {
    MultiComponentREMLIterTraceRecord r;
    r.iter = iter;
    r.logL = logL;
    r.sigma = std::move(sigma);
    r.dLogL = 0.25;
    r.NRfrac = 1.0;
    r.rho = 0.5;
    r.trust_radius = 2.0;
    r.score_norm = 1e-20;
    r.active_count = 1;
    r.accepted = true;
    return r;
}

// Two kernels, total variance 4; the SEs give z = 7, 2, 4 (total) and 4/3
// (residual: e2 = 1 - total h2 has the total's SE, not SE(sigma_e) / 4 = 0.05).
MultiComponentREMLResult two_kernel_result() {
    MultiComponentREMLResult r;
    r.sigma = Eigen::Vector3d(2.5, 0.5, 1.0);
    r.sigma_se = Eigen::Vector3d(0.5, 0.25, 0.2);
    // The shares belong to the variances above: 2.5 / 4 = 0.625 and 0.5 / 4 = 0.125. They are
    // stored separately, so a test that changes sigma does not change them.
    r.h2 = Eigen::Vector2d(0.625, 0.125);
    r.h2_se = Eigen::Vector2d(0.625 / 7.0, 0.0625);
    r.total_h2 = 0.75;
    r.total_h2_se = 0.1875;
    r.e2_se = 0.1875;
    r.converged = true;
    r.iterations = 7;
    r.logL = -123.456;
    r.component_names = {"A", "D"};
    r.method = KnownRemlMethod::ExactAiDogleg;
    // converged is true as well, yet the report is expected to say "Boundary convergence": the
    // boundary state takes precedence over the plain one.
    r.boundary = true;
    // One flag per variance in the order of sigma, residual included. The 1 in the middle puts
    // "Boundary" in the Status column of D.
    r.boundary_flags = (Eigen::VectorXi(3) << 0, 1, 0).finished();
    r.kernel_corr_I = Eigen::Vector2d(0.5, 0.1);
    r.kernel_pair_corr = (Eigen::MatrixXd(2, 2) << 1, 0.2, 0.2, 1).finished();
    r.warnings = {"w1", "w2"};
    // Two records although iterations is 7: the report prints the field, and the trace file writes
    // one row per record.
    r.trace = {record(1, -130.0, Eigen::Vector3d(2, 1, 1)), record(2, -123.5, Eigen::Vector3d(2.4, 0.6, 1.0))};
    return r;
}

// The member initialisers save the globals before the constructor body overwrites them, and the
// destructor restores them even if a test leaves early, so other tests in the process see the old
// values. It must be created before the report is written.
struct RunInfoGuard {
    std::string command = g_full_command_line, time = g_run_timestamp;
    RunInfoGuard() {
        g_full_command_line = "quennix --reml";
        g_run_timestamp = "2025-01-02 03:04:05";
    }
    ~RunInfoGuard() {
        g_full_command_line = command;
        g_run_timestamp = time;
    }
};

TEST(MultiComponentReport, ResultFileLayout) {
    RunInfoGuard info;
    TempLog t;
    const std::string prefix = t.dir.file("M");
    writeMultiComponentResults(two_kernel_result(), prefix, t.log);
    const std::string rule80(80, '=');
    // The whole file is compared, so blanks count. The P-values are one-sided normal tails: z = 2
    // gives 0.0228 and z = 4 gives 3.17e-05, while z = 7 lies near 1e-12 and is printed as "<
    // 1e-10". The warnings are expected twice, near the top and again before the variance table.
    const std::string expected =
        rule80 + "\nMulti-Component Analysis Results\n" + rule80 +
        "\nSoftware: Quennix\nVersion: v" + QUENNIX_VERSION +
        "\nRun time: 2025-01-02 03:04:05\nCommand: quennix --reml\n"
        "Method: dense multi-component exact AI\nConvergence: Boundary convergence\n\n"
        "Input Summary:\n  Analysis: Multi-Component\n  Components: 2\n  Output prefix: " + prefix + "\n\n"
        "Warnings:\n  - w1\n  - w2\n\n"
        "REML engine: dense multi-component exact AI\nStep method: dogleg\n\n"
        "Iterations: 7\nLog-Likelihood: -123.46\n\n"
        "Kernel Diagnostics:\n"
        "Centered Frobenius correlations. High |corr(K,I)| suggests confounding with residual variance.\n"
        "           Component      corr(K,I)\n" + std::string(35, '-') + "\n"
        "                   A         0.5000\n"
        "                   D         0.1000\n\n"
        "Pairwise kernel correlations:\n"
        "                               A           D\n"
        "                   A      1.0000      0.2000\n"
        "                   D      0.2000      1.0000\n\n"
        "Warnings:\n  - w1\n  - w2\n\n"
        "Variance Components:\n"
        "           Component       Variance             SE       Status\n" + std::string(64, '-') + "\n"
        "                   A           2.50            0.5              \n"
        "                   D            0.5           0.25      Boundary\n"
        "            Residual           1.00            0.2              \n\n"
        "Variance Explained (as proportion of total):\n"
        "           Component     Proportion             SE     Z-score    P-value\n" + std::string(74, '-') + "\n"
        "                   A         0.6250         0.0893        7.00     < 1e-10\n"
        "                   D         0.1250         0.0625        2.00      0.0228\n"
        "      Residual (e²)         0.2500         0.1875        1.33      0.0912\n" + std::string(74, '-') + "\n"
        "           Total h²         0.7500         0.1875        4.00    3.17e-05\n\n"
        "Note:\n  h² = genetic variance / total phenotypic variance\n"
        "  e² = residual variance / total phenotypic variance\n"
        "  Total variance = 4.00\n  h² + e² = 1.0000\n";
    EXPECT_EQ(testutil::read_file(prefix + ".multi_component.txt"), expected);

    const std::string log = t.text();
    // The log carries the same figures under its own headings, so only selected pieces are
    // searched for.
    for (const std::string& piece :
         {"\n" + std::string(90, '=') + "\n📊 Multi-Component Analysis Results\n" + std::string(90, '=') + "\n\n" +
              "REML engine: dense multi-component exact AI\nStep method: dogleg\nConvergence: ⚠ Boundary convergence\n"
              "Iterations: 7\nLog-Likelihood: -123.46\n\n--- Kernel Diagnostics ---\n",
          std::string("--- Warnings ---\n⚠️  w1\n⚠️  w2\n\n--- Variance Components ---\n"),
          std::string("--- Variance Explained (as proportion of total) ---\n"),
          std::string("  h² + e² should equal 1.0 (observed: 1.0000)\n\n✓ Results saved to: ") + prefix +
              ".multi_component.txt\n✓ Iteration trace saved to: " + prefix + ".iteration.csv\n"})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    // No probes are set in this result, so the log must not show the stochastic section.
    EXPECT_EQ(log.find("Stochastic"), std::string::npos);
}

TEST(MultiComponentReport, VariantsOfTheResultFile) {
    RunInfoGuard info;
    // One kernel, HE, an SE that is not positive, a stochastic fit, no status flags.
    MultiComponentREMLResult r;
    // One kernel and the residual. With no component names set, the kernel is listed as G1, and
    // one kernel also changes the file name to .variance_components.txt and the title to
    // Single-Component.
    r.sigma = Eigen::Vector2d(1.0, 3.0);
    // An SE of zero and the NA marker must both print as NA. The same goes for Z-score and
    // P-value, which cannot be formed without a usable SE.
    r.sigma_se = Eigen::Vector2d(0.0, MULTI_REML_NA_SE);
    r.h2 = Eigen::VectorXd::Constant(1, 0.25);
    r.h2_se = Eigen::VectorXd::Constant(1, MULTI_REML_NA_SE);
    // The residual share is not stored: the 0.7500 expected below is 1 - 0.25.
    r.total_h2 = 0.25;
    r.method = KnownRemlMethod::He;
    r.probes_used = 48;
    // The Monte Carlo errors are printed in exponent form with two decimals, 0.0123 as 1.23e-02.
    r.mc_logL_se = 0.0123;
    r.mc_score_se_max = 4.5;
    TempLog t;
    const std::string prefix = t.dir.file("R");
    writeMultiComponentResults(r, prefix, t.log);
    const std::string text = testutil::read_file(prefix + ".variance_components.txt");
    for (const std::string& piece :
         {std::string("\nSingle-Component Analysis Results\n"), std::string("Method: HE regression\n"),
          std::string("Convergence: Not converged\n"), std::string("  Analysis: Single-Component\n  Components: 1\n"),
          std::string("REML engine: HE regression\n\nIterations: 0\n"
                      "Log-Likelihood: NA (HE regression is not likelihood-based)\n\n"),
          std::string("Stochastic Diagnostics:\nFinal probes used: 48\nFinal MC SE(LogL): 1.23e-02\n"
                      "Final MC max SE(score): 4.50e+00\nProbe cap reached: No\n"
                      "Note: MC SE(LogL) is an absolute probe-noise scale. Quennix reuses common probes across "
                      "iterations,\n      so step-to-step LogL differences are usually less noisy than this number "
                      "suggests.\n\n"),
          std::string("                  G1           1.00             NA              \n"
                      "            Residual           3.00             NA              \n"),
          std::string("                  G1         0.2500             NA          NA          NA\n"
                      "      Residual (e²)         0.7500             NA          NA          NA\n")})
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // HE regression has no step method, and no kernel correlations were set, so both parts must be
    // absent and not printed empty.
    EXPECT_EQ(text.find("Step method"), std::string::npos);
    EXPECT_EQ(text.find("Kernel Diagnostics"), std::string::npos);
    const std::string log = t.text();
    EXPECT_NE(log.find("Convergence: ✗ No\n"), std::string::npos);
    EXPECT_NE(log.find("--- Stochastic Diagnostics ---\n"), std::string::npos);
    EXPECT_NE(log.find("\n\n  Note: MC SE(LogL) is an absolute probe-noise scale."), std::string::npos);
    // Without a trace no trace file is written.
    EXPECT_FALSE(std::filesystem::exists(prefix + ".iteration.csv"));
}

// A trait in large units (variances near 1e-7) keeps its digits; from 1 up
// the columns keep their two decimals.
TEST(MultiComponentReport, VariancesBelowOneKeepSixSignificantDigits) {
    RunInfoGuard info;
    MultiComponentREMLResult r;
    // Covers both sides of the limit at 1: 1.2345678e-7 prints as 1.23457e-07 and 1234.5678 as
    // 1234.57. The SEs follow the same rule, each by its own size: 0.123456789 becomes 0.123457
    // and 1.0 becomes 1.00.
    r.sigma = Eigen::Vector3d(1.2345678e-7, 1234.5678, 0.25);
    r.sigma_se = Eigen::Vector3d(2.5e-8, 0.123456789, 1.0);
    r.h2 = Eigen::Vector2d(1e-10, 0.9998);
    r.h2_se = Eigen::Vector2d(MULTI_REML_NA_SE, MULTI_REML_NA_SE);
    r.total_h2 = 0.9998;
    r.method = KnownRemlMethod::ExactAiDogleg;
    TempLog t;
    const std::string prefix = t.dir.file("R");
    writeMultiComponentResults(r, prefix, t.log);
    const std::string text = testutil::read_file(prefix + ".multi_component.txt");
    for (const std::string& piece : {std::string("                  G1    1.23457e-07        2.5e-08"),
                                     std::string("                  G2        1234.57       0.123457"),
                                     std::string("            Residual           0.25           1.00"),
                                     std::string("  Total variance = 1234.82\n")})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // Only the variances shrink. Their sum falls from 1234.8178 to 0.0012348178, so the total
    // variance also has to switch from two decimals to six significant digits.
    r.sigma *= 1e-6;
    writeMultiComponentResults(r, t.dir.file("S"), t.log);
    EXPECT_NE(testutil::read_file(t.dir.file("S") + ".multi_component.txt").find("  Total variance = 0.00123482\n"),
              std::string::npos);
}

TEST(MultiComponentReport, AHugeStandardErrorKeepsItsColumnApartAndANaNEstimateIsAFailure) {
    RunInfoGuard info;
    MultiComponentREMLResult r;
    r.sigma = Eigen::Vector2d(0.6667, 3.0);
    // Written with two decimals this SE takes 22 characters, more than the 15 of its column, so
    // padding alone would leave no blank before it.
    r.sigma_se = Eigen::Vector2d(7.2165526975908e18, 0.5);
    r.h2 = Eigen::VectorXd::Constant(1, 0.18);
    r.h2_se = Eigen::VectorXd::Constant(1, 1e20);
    r.total_h2 = 0.18;
    r.method = KnownRemlMethod::ExactAiDogleg;
    TempLog t;
    const std::string prefix = t.dir.file("R");
    writeMultiComponentResults(r, prefix, t.log);
    for (const std::string& line : testutil::read_lines(prefix + ".variance_components.txt")) {
        // Keeps the G1 rows, which occur in both the variance table and the share table, and skips
        // headings and total lines.
        if (line.find("G1") == std::string::npos || line.find("Total") != std::string::npos) continue;
        std::istringstream cells(line);
        std::vector<std::string> words;
        for (std::string w; cells >> w;) words.push_back(w);
        // Name, value, SE, and for the share table z and p: never two numbers run together.
        EXPECT_GE(words.size(), 3u) << line;
        // Two numbers without a blank between them, such as 0.6667 followed at once by
        // 7216552697590800000.00, would form one word with two decimal points.
        for (const std::string& w : words) EXPECT_LE(std::count(w.begin(), w.end(), '.'), 1) << line;
    }

    // An estimate that is NaN is refused, unlike an SE that is not available, which is printed as
    // NA. The new prefix makes the check for a missing file meaningful, since the first call
    // already wrote one under R.
    r.sigma[0] = std::numeric_limits<double>::quiet_NaN();
    const std::string bad = t.dir.file("B");
    EXPECT_THROW(writeMultiComponentResults(r, bad, t.log), NumericalFailure);
    EXPECT_FALSE(std::filesystem::exists(bad + ".variance_components.txt"));
}

TEST(MultiComponentReport, TraceColumnsAndNumbers) {
    MultiComponentREMLResult r = two_kernel_result();
    // Four values for three names: the last is the residual, whose column is always headed
    // Residual.
    r.sigma = Eigen::Vector4d(1, 1, 1, 1);
    // Names are cleaned for the CSV header: blank and point become underscores, an empty name
    // becomes G, and é turns into two underscores because it takes two bytes in UTF-8.
    r.component_names = {"my kernel.A", "", "é"};
    // The values are printed with up to 12 significant digits: 2/3 ends as 0.666666666667, and the
    // log-likelihood, which has exactly 12, survives unchanged.
    r.trace = {record(1, -123456789.123, Eigen::Vector4d(0.1, 1e-20, 2.0 / 3.0, 5))};
    // A rho that is NaN is no failure here, unlike a NaN variance in the report; it is written as
    // nan.
    r.trace[0].rho = std::numeric_limits<double>::quiet_NaN();
    r.trace[0].probes_used = 12;
    r.trace[0].accepted = false;
    std::ostringstream out;
    // Writes to any stream, so header and rows can be compared without a file or a log.
    write_multi_reml_trace_rows(out, r);
    EXPECT_EQ(out.str(),
              "iter,logL,dLogL,NRfrac,rho,trust_radius,mc_logL_se,mc_score_se_max,probes_used,score_norm,active_count,"
              "accepted,my_kernel_A,G,__,Residual\n"
              "1,-123456789.123,0.25,1,nan,2,0,0,12,1e-20,1,0,0.1,1e-20,0.666666666667,5\n");
}

TEST(MultiComponentReport, OneSetOfFilesPerRun) {
    RunInfoGuard info;
    TempLog t;
    const std::string prefix = t.dir.file("M");
    // An older trace under the prefix goes when this fit has none.
    testutil::write_file(prefix + ".iteration.csv", "old\n");
    MultiComponentREMLResult r = two_kernel_result();
    // Without trace records the report must delete the old file, or a reader would take the trace
    // of an earlier run for this one.
    r.trace.clear();
    writeMultiComponentResults(r, prefix, t.log);
    EXPECT_TRUE(std::filesystem::exists(prefix + ".multi_component.txt"));
    EXPECT_FALSE(std::filesystem::exists(prefix + ".iteration.csv"));
    EXPECT_EQ(t.text().find("Iteration trace saved"), std::string::npos);

    // A prefix in a missing folder: an error naming the path, nothing written.
    const std::string bad = t.dir.file("missing/M");
    try {
        writeMultiComponentResults(two_kernel_result(), bad, t.log);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // Only the path is searched for, so the rest of the message may change.
        EXPECT_NE(std::string(e.what()).find(bad + ".multi_component.txt"), std::string::npos) << e.what();
    }
    EXPECT_EQ(t.text().find("Results saved to: " + bad), std::string::npos);

    // The trace alone, as the repeatability and maternal reports write it.
    TempLog u;
    write_multi_reml_iteration_trace_csv(two_kernel_result(), u.dir.file("P"), u.log);
    // One header line and the two records of two_kernel_result.
    EXPECT_EQ(testutil::read_lines(u.dir.file("P.iteration.csv")).size(), 3u);
    EXPECT_EQ(u.text(), "✓ Iteration trace saved to: " + u.dir.file("P.iteration.csv") + "\n");
    // With no trace records the call returns without creating a file, so an empty CSV with only a
    // header never appears.
    MultiComponentREMLResult empty;
    write_multi_reml_iteration_trace_csv(empty, u.dir.file("Q"), u.log);
    EXPECT_FALSE(std::filesystem::exists(u.dir.file("Q.iteration.csv")));
}

}  // namespace

}  // namespace quennix
