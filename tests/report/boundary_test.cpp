/*
 * Feeds hand-picked variances, heritabilities and correlations to the boundary diagnostics and
 * compares the exact warning texts and their order. Two small builders put together the expected
 * sentences, and one shared check compares them with the returned messages and ties the flag to
 * them. The last test passes a finding to the writer twice, once to a plain stream and once to a
 * Logger that echoes to standard output, and expects identical text from both.
 */
#include "report/boundary.h"

#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <sstream>

#include "core/run_log.h"
#include "test_util.h"

namespace quennix {

namespace {

using Components = std::vector<std::pair<std::string, double>>;
using Messages = std::vector<std::string>;

const std::string NOT_POSITIVE = "Total variance is not positive; variance component estimates are not reliable.";

// The variance and proportion come in as text, so each case fixes the number format as well as the
// verdict: a variance of 0.00005 must read 5.00e-05, while its share reads 4.99998e-06.
std::string near_lower(const std::string& name, const std::string& variance, const std::string& proportion) {
    return name + " variance is near the lower boundary (variance=" + variance + ", proportion=" + proportion +
           "); interpret this component and its SE cautiously.";
}

std::string invalid(const std::string& name) {
    return name + " variance is invalid; check model identifiability and input data.";
}

// Comparing whole vectors makes the order and number of messages count. The flag must be set
// exactly when there is at least one message, so a finding can be neither silent nor empty.
void expect_diagnostic(const BoundaryDiagnostic& d, const Messages& messages, const std::string& what) {
    EXPECT_EQ(d.messages, messages) << what;
    EXPECT_EQ(d.flagged, !messages.empty()) << what;
}

TEST(BoundaryDiagnostics, VarianceComponents) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Components components;
        Messages messages;
    };
    // When nothing is positive, the total message stands alone and no component is named.
    // Otherwise a negative variance is invalid, while zero or a tiny share is near the boundary:
    // 10 / 1000010 = 9.9999e-06 falls just under the 1e-5 limit.
    const Case cases[] = {
        {"empty list", {}, {NOT_POSITIVE}},
        {"all non-positive", {{"Genetic", 0.0}, {"Residual", -1.0}}, {NOT_POSITIVE}},
        {"interior", {{"Genetic", 2.0}, {"Residual", 3.0}}, {}},
        {"negative residual", {{"Genetic", 2.0}, {"Residual", -0.1}}, {invalid("Residual")}},
        {"zero genetic", {{"Genetic", 0.0}, {"Residual", 5.0}}, {near_lower("Genetic", "0", "0")}},
        // total 10.00005, floor 1.000005e-4: the residual is under it
        {"tiny residual", {{"Genetic", 10.0}, {"Residual", 0.00005}},
         {near_lower("Residual", "5.00e-05", "4.99998e-06")}},
        // the verdict follows the shares alone, so a trait in other units gets
        // the same one: a share of 1e-4 is fine however small the total
        {"small total", {{"Genetic", 5e-7}, {"Residual", 5e-7}}, {}},
        {"small total, small share", {{"Genetic", 5e-11}, {"Residual", 5e-7}}, {}},
        {"tiny residual in tonnes", {{"Genetic", 10e-12}, {"Residual", 0.00005e-12}},
         {near_lower("Residual", "5.00e-17", "4.99998e-06")}},
        {"share just under 1e-5", {{"A", 10.0}, {"B", 1e6}}, {near_lower("A", "10", "9.9999e-06")}},
        {"NaN variance", {{"Genetic", nan}, {"Residual", 1.0}}, {near_lower("Genetic", "NA", "NA")}},
        {"order kept", {{"PE", -1.0}, {"Genetic", 0.0}, {"Residual", 4.0}},
         {invalid("PE"), near_lower("Genetic", "0", "0")}},
    };
    for (const auto& c : cases) expect_diagnostic(diagnoseVarianceBoundary(c.components), c.messages, c.what);
}

// The share is 0.5 / (0.5 + 99.5) = 0.005, under the given 0.01 but far above the 1e-5 at which
// the default calls start to warn.
TEST(BoundaryDiagnostics, VarianceThresholdsCanBeGiven) {
    // A 1% relative threshold flags a component holding 0.5% of the total.
    expect_diagnostic(diagnoseVarianceBoundary({{"Genetic", 0.5}, {"Residual", 99.5}}, 1e-2, 1e-10),
                      {near_lower("Genetic", "5.00e-01", "0.005")}, "relative 1e-2");
}

TEST(BoundaryDiagnostics, Heritability) {
    const std::string near0 = "Heritability is near 0; genetic variance may be on the lower boundary.";
    const std::string near1 = "Heritability is near 1; residual variance may be on the lower boundary.";
    struct Case {
        double h2;
        Messages messages;
    };
    // Both limits are inclusive: 1e-5 and 0.99999 warn, while 1.1e-5 and 0.99998 do not. Values
    // below 0 count as near 0, and NaN gives no message.
    const Case cases[] = {{1e-5, {near0}},    {0.0, {near0}},  {-0.2, {near0}},
                          {1.1e-5, {}},       {0.5, {}},       {0.99998, {}},
                          {0.99999, {near1}}, {1.0, {near1}},  {std::numeric_limits<double>::quiet_NaN(), {}}};
    for (const auto& c : cases) expect_diagnostic(diagnoseHeritabilityBoundary(c.h2), c.messages, std::to_string(c.h2));
}

TEST(BoundaryDiagnostics, TwoTraits) {
    const std::string rg = "Genetic correlation is near +/-1; the genetic covariance matrix is close to a boundary.";
    const std::string re = "Residual correlation is near +/-1; the residual covariance matrix is close to a boundary.";
    // The arguments are the genetic variances of traits 1 and 2, their residual variances, then
    // the genetic and residual correlations. A correlation is judged by its size without its sign,
    // and 0.999 itself still passes.
    expect_diagnostic(diagnoseBivariateBoundary(1.0, 2.0, 3.0, 4.0, 0.999, -0.999), {}, "interior, |r| = 0.999");
    expect_diagnostic(diagnoseBivariateBoundary(1.0, 2.0, 3.0, 4.0, -0.9995, 0.9995), {rg, re}, "both correlations");
    // Each trait against its own total; trait 2 with nothing positive gives the total message.
    expect_diagnostic(diagnoseBivariateBoundary(0.0, 0.0, 3.0, -1.0, 0.5, 1.0),
                      {near_lower("Var(G_trait1)", "0", "0"), NOT_POSITIVE, re}, "per-trait totals");
    expect_diagnostic(diagnoseBivariateBoundary(1.0, -0.5, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN(), 0.0),
                      {invalid("Var(G_trait2)")}, "NaN correlation passes");
}

TEST(BoundaryDiagnostics, WriterToFileAndLog) {
    BoundaryDiagnostic quiet;
    std::ostringstream file;
    writeBoundaryDiagnostic(file, quiet);
    // The stream must still be empty here, because the same stream takes the real finding next and
    // is compared as a whole.
    EXPECT_EQ(file.str(), "");

    const BoundaryDiagnostic found = diagnoseVarianceBoundary({{"Genetic", 2.0}, {"Residual", -0.1}});
    writeBoundaryDiagnostic(file, found);
    const std::string expected =
        "⚠️  Boundary convergence detected.\n"
        "   - Residual variance is invalid; check model identifiability and input data.\n";
    EXPECT_EQ(file.str(), expected);

    testutil::TempDir dir;
    std::ostringstream console;
    // Standard output is redirected before the Logger exists, so its echo lands in the string. The
    // old buffer must be put back before the string stream is destroyed, or std::cout would keep a
    // dangling pointer.
    std::streambuf* old = std::cout.rdbuf(console.rdbuf());
    {
        Logger log(dir.file("r.log"));
        writeBoundaryDiagnostic(log, quiet);
        writeBoundaryDiagnostic(log, found);
        // Closing comes before the log file is read back, so that its text is complete on disk.
        log.close();
    }
    std::cout.rdbuf(old);
    EXPECT_EQ(console.str(), expected);
    EXPECT_EQ(testutil::read_file(dir.file("r.log")), expected);
}

}  // namespace

}  // namespace quennix
