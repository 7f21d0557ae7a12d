// The report of a test-day fit: the log summary, result file and trace of a
// fit record built by hand, their curve and 305-day values against closed
// forms, the layout against a golden file (numbers at tolerance), the
// single-class and no-extrapolation forms, and an unwritable prefix.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "core/run_log.h"
#include "test_util.h"
#include "rr_fixture.h"
#include "testday/rr_results.h"

namespace quennix {

namespace {

using rrfix::block_after;

// Plain substring search with no regard to position, so the tests that use it check that a part is
// present but not where it stands or in what order.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Ka = [[2, .5], [.5, 1]], Kpe = diag(1, .5): VarG(x) = 2 + x + x^2 and
// VarPE(x) = 1 + x^2/2 for the scaled DIM x.
DenseTestDayRRData data_set(double lo, double hi, const std::vector<double>& breaks) {
    DenseTestDayRRData d;
    // Two coefficients, intercept and slope, to match the order 1 and the 2 x 2 matrices that
    // fit_record sets; the two builders have to agree.
    d.n_coef = 2;
    d.n_records = 40;
    // Each break splits one class in two, so no breaks gives one class and {65} gives two.
    d.n_classes = static_cast<int>(breaks.size()) + 1;
    d.dim_min = lo;
    d.dim_max = hi;
    d.resid_breaks = breaks;
    // Forty records over ten ids, a0 to a9, so each id has four records.
    for (int i = 0; i < 40; ++i) d.record_ids.push_back("a" + std::to_string(i % 10));
    d.class_lower.push_back(lo);
    // A break closes one class and opens the next. With lo 5, hi 305 and break 65 the lower bounds
    // become {5, 65} and the upper bounds {65, 305}.
    for (double b : breaks) d.class_upper.push_back(b), d.class_lower.push_back(b);
    d.class_upper.push_back(hi);
    d.class_records.assign(static_cast<std::size_t>(d.n_classes), {});
    // Records are dealt to the classes in turn, not by a DIM value: two classes get 20 each, the
    // counts the log is checked for.
    for (std::int64_t i = 0; i < 40; ++i) d.class_records[static_cast<std::size_t>(i % d.n_classes)].push_back(i);
    return d;
}

// Builds a converged fit without running one. Its class count has to equal that of the data set it
// is written with, and with_trace also controls the convergence reason, so false leaves both
// reason and trace empty.
TestDayRRDenseFit fit_record(int classes, bool with_trace) {
    TestDayRRDenseFit f;
    f.ok = f.converged = true;
    f.iterations = 2;
    f.order = 1;
    f.logL = -123.456789;
    f.eval.Ka.resize(2, 2);
    f.eval.Ka << 2.0, 0.5, 0.5, 1.0;
    f.eval.Kpe = Eigen::Vector2d(1.0, 0.5).asDiagonal();
    // Both branches are made VectorXd because the conditional needs one common type. The mean is
    // 3.5 either way, from (3 + 4) / 2 or from the single value.
    f.eval.resid_var = classes == 2 ? Eigen::VectorXd(Eigen::Vector2d(3.0, 4.0)) : Eigen::VectorXd::Constant(1, 3.5);
    f.eval.mean_resid_var = f.eval.resid_var.mean();
    if (with_trace) {
        f.convergence_reason = "strict log-likelihood and score convergence";
        TestDayRRIterRecord r;
        r.iter = 1, r.logL = -130.0, r.dLogL = 6.5, r.score_norm = 12.0, r.step_norm = 0.75, r.alpha = 1.0;
        r.rho = 0.9, r.trust_radius = 0.75, r.accepted = true, r.accepted_reason = "dogleg";
        f.trace.push_back(r);
        // The same record is reused, so accepted and the reason "dogleg" carry over from the first
        // iteration; that is why the log must report dogleg=2.
        r.iter = 2, r.logL = -123.5, r.dLogL = 0.043211, r.score_norm = 1e-4, r.step_norm = 0.01, r.alpha = 1.0;
        r.rho = 1.01, r.trust_radius = 1.5;
        f.trace.push_back(r);
    }
    return f;
}

// Splits on tabs, spaces, commas, slashes and square brackets. Runs of separators count as one and
// empty pieces are dropped, so "Class_1 [<= 65]: 3" gives Class_1, <=, 65, : and 3, and a number
// inside brackets can be compared as a number.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> t;
    std::string cur;
    for (char c : line) {
        if (c == '\t' || c == ' ' || c == ',' || c == '/' || c == '[' || c == ']') {
            if (!cur.empty()) t.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) t.push_back(cur);
    return t;
}

// Lines equal to the golden file's, numbers within 1e-5 relative; the lines
// that carry the run's own time, version and command are skipped.
void expect_like_golden(const std::string& path, const std::string& golden) {
    const std::vector<std::string> got = testutil::read_lines(path), want = testutil::read_lines(golden);
    // A fatal assertion leaves only this helper, not the calling test; it also keeps got[i] within
    // range below.
    ASSERT_EQ(got.size(), want.size()) << path;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i].rfind("Run time:", 0) == 0 || want[i].rfind("Command:", 0) == 0 ||
            want[i].rfind("Version:", 0) == 0)
            continue;
        const std::vector<std::string> a = tokens(got[i]), b = tokens(want[i]);
        ASSERT_EQ(a.size(), b.size()) << "line " << i + 1 << ": " << got[i];
        for (std::size_t k = 0; k < a.size(); ++k) {
            char* end_a = nullptr;
            char* end_b = nullptr;
            const double x = std::strtod(a[k].c_str(), &end_a), y = std::strtod(b[k].c_str(), &end_b);
            // A pair counts as numeric only if strtod consumes both tokens whole and both values
            // are finite. Otherwise the text must match exactly, which covers labels as well as
            // nan and inf.
            const bool numbers = *end_b == '\0' && end_b != b[k].c_str() && *end_a == '\0' &&
                                 end_a != a[k].c_str() && std::isfinite(x) && std::isfinite(y);
            if (numbers)
                EXPECT_NEAR(x, y, 1e-5 * std::max(1.0, std::abs(y))) << "line " << i + 1;
            else
                EXPECT_EQ(a[k], b[k]) << "line " << i + 1;
        }
    }
}

// k counts from 0 over the split tokens, so a label containing a space would shift the index. A
// missing token or one that does not start with a number throws and fails the test.
double field(const std::string& line, std::size_t k) { return std::stod(tokens(line).at(k)); }

TEST(RRResults, TwoClassesWithExtrapolationAgainstClosedFormsAndTheGoldenFile) {
    testutil::TempDir dir;
    const DenseTestDayRRData data = data_set(5, 305, {65});  // grid point 65 lies on the break
    const TestDayRRDenseFit fit = fit_record(2, true);
    {
        // The inner scope ends the logger before the log is read back, and close() is asserted so
        // that a failed write is not mistaken for missing text.
        Logger log(dir.file("R.log"));
        write_test_day_rr_results(fit, data, dir.file("R"), {{"Analysis", "test"}, {"RR order", "1"}}, log, "");
        ASSERT_TRUE(log.close());
    }
    const std::string log = testutil::read_file(dir.file("R.log"));
    for (const char* part :
         {"📊 Single-Trait Random Regression Test-Day Model Results\n", "REML engine: dense RR-TDM exact AI\n",
          "Convergence reason: strict log-likelihood and score convergence\nIterations: 2\n",
          "Log-Likelihood: -123.457\n", "DIM scaling: raw [5, 305] -> [-1, 1]\n\n",
          "Residual DIM class counts: Class_1 [<= 65]=20 Class_2 [> 65]=20\n", "Accepted step reasons: dogleg=2\n",
          "Residual variances by DIM class:\n  Class_1 [<= 65]: 3\n  Class_2 [> 65]: 4\n",
          "        rpt\n", "(DIM 1..305) [extrapolates beyond observed DIM range 5..305]:\n",
          "✓ Results saved to: ", "✓ RR iteration trace saved to: "})
        EXPECT_TRUE(contains(log, part)) << part;

    const std::vector<std::string> lines = testutil::read_lines(dir.file("R.variance_components.txt"));
    const std::vector<std::string> curve = block_after(lines, "Variance curve by DIM:");
    // One header row and eleven grid rows, DIM 5 to 305 in steps of 30.
    ASSERT_EQ(curve.size(), 12u);
    for (int i = 0; i <= 10; ++i) {
        // Maps DIM 5 to -1 and 305 to 1. At DIM 65, x = -0.6, so g = 1.76, pe = 1.18 and e = 3,
        // since a break belongs to the class below it; the ratio is 2.94 / 5.94, about 0.495.
        const double d = 5 + 30 * i, x = 2.0 * (d - 5) / 300 - 1;
        const double g = 2 + x + x * x, pe = 1 + 0.5 * x * x, e = d <= 65 ? 3.0 : 4.0;
        const std::string& row = curve[static_cast<std::size_t>(i) + 1];
        EXPECT_NEAR(field(row, 1), g, 1e-5 * g) << row;
        EXPECT_NEAR(field(row, 2), pe, 1e-5 * pe) << row;
        EXPECT_EQ(field(row, 3), e) << row;
        EXPECT_NEAR(field(row, 7), (g + pe) / (g + pe + e), 1e-5) << row;
    }
    // c0 and c1 are the sums over days 1 to 305 of the constant and of x: 305 and about -4.067.
    // Days 1 to 4 give x below -1, which is the extrapolation reported further down. The residual
    // sum is 65 * 3 + 240 * 4 = 1155.
    double c0 = 0, c1 = 0, e305 = 0;
    for (int d = 1; d <= 305; ++d) {
        const double x = 2.0 * (d - 5) / 300 - 1;
        c0 += 1, c1 += x, e305 += d <= 65 ? 3.0 : 4.0;
    }
    // The variance of a 305-day total is the quadratic form of (c0, c1) in Ka or Kpe, so the
    // off-diagonal 0.5 enters twice and gives c0 * c1. Residuals add day by day instead, as
    // independent terms.
    const double g305 = 2 * c0 * c0 + c0 * c1 + c1 * c1, pe305 = c0 * c0 + 0.5 * c1 * c1;
    const std::vector<std::string> s305 = block_after(lines, "305-day cumulative summary:");
    ASSERT_EQ(s305.size(), 11u);
    EXPECT_EQ(s305[2], "Extrapolated below observed DIM\tyes");
    EXPECT_EQ(s305[3], "Extrapolated above observed DIM\tno");
    EXPECT_NEAR(field(s305[4], 1), g305, 1e-5 * g305);
    EXPECT_NEAR(field(s305[5], 1), pe305, 1e-5 * pe305);
    EXPECT_NEAR(field(s305[6], 1), e305, 1e-5 * e305);
    EXPECT_NEAR(field(s305[8], 1), g305 / (g305 + pe305 + e305), 1e-5);

    // The closed forms above vouch for the values; the golden files then pin the layout and the
    // remaining fields.
    expect_like_golden(dir.file("R.variance_components.txt"),
                       testutil::data_path("testday/writer.variance_components.txt"));
    expect_like_golden(dir.file("R.rr_iteration.csv"), testutil::data_path("testday/writer.rr_iteration.csv"));
}

TEST(RRResults, OneClassWithoutExtrapolationReasonOrTrace) {
    testutil::TempDir dir;
    // An observed range of 1 to 305 covers every day of the summary, so both extrapolation flags
    // must be "no".
    const DenseTestDayRRData data = data_set(1, 305, {});
    const TestDayRRDenseFit fit = fit_record(1, false);
    {
        Logger log(dir.file("S.log"));
        write_test_day_rr_results(fit, data, dir.file("S"), {}, log, RR_METHOD_EXACT_LINE_SEARCH);
        ASSERT_TRUE(log.close());
    }
    const std::string log = testutil::read_file(dir.file("S.log"));
    EXPECT_TRUE(contains(log, "Step method: line-search\n"));
    EXPECT_TRUE(contains(log, "Residual variance: 3.5\n"));
    EXPECT_FALSE(contains(log, "Residual variances by DIM class"));
    EXPECT_FALSE(contains(log, "Convergence reason"));
    // The colon straight after the range shows that the extrapolation note is absent.
    EXPECT_TRUE(contains(log, "305-day cumulative summary (DIM 1..305):\n"));
    const std::string file = testutil::read_file(dir.file("S.variance_components.txt"));
    EXPECT_TRUE(contains(file, "Method: Dense RR-TDM REML (Exact AI, backtracking line search)\n"));
    EXPECT_TRUE(contains(file, "\nResidual variance:\n  3.5\n"));
    EXPECT_FALSE(contains(file, "Convergence reason"));
    EXPECT_TRUE(contains(file, "Extrapolated below observed DIM\tno\nExtrapolated above observed DIM\tno\n"));
    // The trace file is still written for a fit without a trace, with a single line and no
    // iteration rows.
    EXPECT_EQ(testutil::read_lines(dir.file("S.rr_iteration.csv")).size(), 1u);
}

TEST(RRResults, AnUnwritablePrefixIsAnErrorNamingThePathAndWritesNothing) {
    testutil::TempDir dir;
    // The directory "missing" is never created, so the result file cannot be opened; the log lies
    // outside it and stays writable.
    const std::string prefix = dir.file("missing/R");
    Logger log(dir.file("U.log"));
    // Caught by hand because the message is checked too: it has to name the full path of the
    // variance component file.
    try {
        write_test_day_rr_results(fit_record(2, true), data_set(5, 305, {65}), prefix, {}, log, "");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(), prefix + ".variance_components.txt")) << e.what();
    }
    // Closed before the log is read, so that all its text is on disk when the absence of a "saved"
    // line is checked.
    log.close();
    EXPECT_FALSE(contains(testutil::read_file(dir.file("U.log")), "saved"));
    // The writer must not create the parent directory on its own.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

}  // namespace

}  // namespace quennix
