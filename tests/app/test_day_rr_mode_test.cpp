// The dense random-regression test-day run end to end: the built program on
// a kinship file and test-day records, its log, result file and trace, the
// report's curve and 305-day values against closed-form Legendre sums of the
// printed covariances, and the inputs it must refuse with only its log left.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "app/test_day_rr_mode.h"
#include "genotype/kinship_files.h"
#include "test_util.h"
#include "testday/rr_fixture.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using rrfix::block_after;
namespace fs = std::filesystem;

using rrfix::contains;
using rrfix::split_tabs;

// Reads a square matrix printed under a heading. The row count sets both dimensions, so a row with
// a different number of cells is recorded as a failure, and the loop bound keeps the extra cells
// from being written outside K. With no rows the result is 0 x 0, which the caller's size
// assertion catches.
Eigen::MatrixXd matrix_block(const std::vector<std::string>& lines, const std::string& heading) {
    const std::vector<std::string> rows = block_after(lines, heading);
    Eigen::MatrixXd K(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The first two characters of a row are dropped before the split, so the first cell starts
        // at its number and the cell count matches the columns.
        const std::vector<std::string> cells = split_tabs(rows[i].substr(2));
        EXPECT_EQ(cells.size(), rows.size());
        for (std::size_t j = 0; j < cells.size() && j < rows.size(); ++j)
            K(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = std::stod(cells[j]);
    }
    return K;
}

// Turns a block of "label, tab, value" lines into a map. Lines that do not split into exactly two
// cells are skipped, and a repeated label keeps its last value. A label that is missing shows up
// later, when at() throws in the test.
std::map<std::string, std::string> label_values(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> values;
    for (const std::string& line : lines) {
        const std::vector<std::string> cells = split_tabs(line);
        if (cells.size() == 2) values[cells[0]] = cells[1];
    }
    return values;
}

// GoogleTest builds a new fixture object for each test, so every test has its own directory and
// its own copy of the same simulated data. Files left by one test therefore cannot appear in the
// output listing of another.
class TestDayRRRun : public ::testing::Test {
protected:
    testutil::TempDir dir;
    rrfix::Simulated sim = rrfix::simulate(40, 160, 8, 47);

    // The kinship is narrowed to float before it is written, so the program works from rounded
    // values, not from the doubles in sim.A.
    void SetUp() override {
        WriteGRMBin(dir.file("G"), sim.A.cast<float>(), sim.ids, std::cout);
        testutil::write_file(dir.file("td.txt"), rrfix::file_text(sim));
    }

    std::string prefix(const std::string& name = "R") const { return dir.file(name); }

    // Builds the base command line. Columns count from 1 with the ID first, so 2 is the yield, 3
    // the DIM and 4 the HTD. An empty phefile selects the simulated records. Tests append their
    // options at the end, and the thread test finds the thread count by its distance from the end,
    // so the last four entries must keep their order.
    Args args(const std::string& out, const std::string& phefile = "") const {
        return {"--reml",      "--test-day", "--rr-order", "2",   "--dim-col",
                "3",           "--htd-col",  "4",          "--resid-class-breaks",
                "60,200",      "--kin-file", dir.file("G"), "--phefile",
                phefile.empty() ? dir.file("td.txt") : phefile, "--phe-pos", "2", "--max-iter", "6",
                "--threads",   "2",          "--out",      out};
    }

    // Output files of the run with this prefix.
    std::vector<std::string> outputs(const std::string& out) const {
        std::vector<std::string> names;
        // The dot belongs to the stem, so that a prefix such as T1 does not also pick up files of
        // a longer name such as T10.
        const std::string stem = fs::path(out).filename().string() + ".";
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(stem, 0) == 0) names.push_back(name.substr(stem.size()));
        }
        // Directory iteration has no defined order, so the names are sorted to compare equal to a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The expected curve and 305-day values are rebuilt from the covariances the run itself printed.
// The test thus checks the report's arithmetic whatever estimates six iterations reach, and the
// tolerances allow for the rounding of printed numbers.
TEST_F(TestDayRRRun, WritesTheLogResultFileAndTraceWithCurvesFromThePrintedCovariances) {
    const auto r = testutil::run_quennix(args(prefix()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(outputs(prefix()), (std::vector<std::string>{"log", "rr_iteration.csv", "variance_components.txt"}));
    const std::string log = testutil::read_file(prefix() + ".log");
    for (const char* part : {"👉 Selected variance estimation method: dense RR-TDM exact AI dogleg",
                             "=== Single-Trait Random Regression Test-Day REML Analysis ===",
                             "📊 Single-Trait Random Regression Test-Day Model Results", "Identifiability: ",
                             "   HTD fixed effect: Yes", "   Residual variance model: DIM classes at 60,200",
                             "305-day cumulative summary (DIM 1..305) [extrapolates beyond observed DIM range"})
        EXPECT_TRUE(contains(log, part)) << part;

    const std::vector<std::string> lines = testutil::read_lines(prefix() + ".variance_components.txt");
    const std::string text = testutil::read_file(prefix() + ".variance_components.txt");
    EXPECT_TRUE(contains(text, "Method: Dense RR-TDM REML (Exact AI, trust-region dogleg)\n"));
    const std::vector<std::string> summary = block_after(lines, "Input Summary:");
    ASSERT_EQ(summary.size(), 13u);
    EXPECT_EQ(summary[0], "  Analysis: Single-trait random regression test-day model");
    EXPECT_EQ(summary[4], "  HTD column: 4");
    EXPECT_EQ(summary[7], "  Residual class breaks: 60,200");
    EXPECT_EQ(summary[8], "  Effective records: 160");

    const Eigen::MatrixXd Ka = matrix_block(lines, "Genetic covariance (Ka):");
    const Eigen::MatrixXd Kpe = matrix_block(lines, "Permanent-environment covariance (Kpe):");
    // Order 2 gives three Legendre coefficients. The sizes are asserted because the products with
    // three-element vectors below need 3 x 3 matrices.
    ASSERT_EQ(Ka.rows(), 3);
    ASSERT_EQ(Kpe.rows(), 3);
    const std::vector<std::string> classes = block_after(lines, "Residual variances by DIM class:");
    // Two breaks make three classes, and the heading row is the fourth line. That is why the loop
    // reads from row c + 1, taking the variance from the third cell.
    ASSERT_EQ(classes.size(), 4u);
    Eigen::Vector3d resid;
    for (int c = 0; c < 3; ++c) resid[c] = std::stod(split_tabs(classes[static_cast<std::size_t>(c) + 1]).at(2));

    // The observed DIM range comes from the simulated records, since the polynomials are scaled to
    // it. The extreme start values are replaced by the first record.
    double lo = 1e9, hi = -1e9;
    for (const rrfix::Record& rec : sim.records) lo = std::min(lo, rec.dim), hi = std::max(hi, rec.dim);
    auto phi = [&](double d) {
        // Maps the observed range onto -1 to 1: lo gives -1, the midpoint 0 and hi 1. Days outside
        // the range fall beyond those ends, which is how the 305-day sum extrapolates.
        const double x = 2.0 * (d - lo) / (hi - lo) - 1.0;
        return Eigen::Vector3d(rrfix::legendre_closed(0, x), rrfix::legendre_closed(1, x),
                               rrfix::legendre_closed(2, x));
    };
    // A break day belongs to the class below it: day 60 takes the first variance, days 61 to 200
    // the second and day 201 the third.
    auto residual_of = [&](double d) { return d <= 60 ? resid[0] : d <= 200 ? resid[1] : resid[2]; };

    const std::vector<std::string> curve = block_after(lines, "Variance curve by DIM:");
    // One heading row and eleven grid points, which split the observed range into ten equal steps
    // with both ends included.
    ASSERT_EQ(curve.size(), 12u);
    EXPECT_EQ(curve[0], "DIM\tVarG\tVarPE\tResidual\tTotal\th2\tpe2\trepeatability");
    for (int i = 0; i <= 10; ++i) {
        const std::vector<std::string> row = split_tabs(curve[static_cast<std::size_t>(i) + 1]);
        ASSERT_EQ(row.size(), 8u);
        const double d = lo + i * (hi - lo) / 10.0;
        EXPECT_NEAR(std::stod(row[0]), d, 1e-4 * d);
        const double g = phi(d).dot(Ka * phi(d)), pe = phi(d).dot(Kpe * phi(d)), e = residual_of(d);
        // The 1e-3 added to the magnitude keeps the tolerance above zero when the genetic variance
        // is close to zero.
        EXPECT_NEAR(std::stod(row[1]), g, 1e-4 * (std::abs(g) + 1e-3));
        EXPECT_NEAR(std::stod(row[3]), e, 1e-5 * e);
        EXPECT_NEAR(std::stod(row[5]), g / (g + pe + e), 1e-4);
    }

    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    double e305 = 0.0;
    // The basis vectors are summed over the days before the quadratic form is taken, so c'Kc
    // includes the covariances between days. Residuals are independent from day to day and their
    // variances simply add: 60 days of the first class, 140 of the second and 105 of the third.
    for (int d = 1; d <= 305; ++d) c += phi(d), e305 += residual_of(d);
    const std::map<std::string, std::string> s305 = label_values(block_after(lines, "305-day cumulative summary:"));
    EXPECT_EQ(s305.at("DIM range"), "1..305");
    EXPECT_EQ(s305.at("Extrapolated below observed DIM"), lo > 1 ? "yes" : "no");
    EXPECT_EQ(s305.at("Extrapolated above observed DIM"), hi < 305 ? "yes" : "no");
    const double g305 = c.dot(Ka * c), pe305 = c.dot(Kpe * c);
    EXPECT_NEAR(std::stod(s305.at("VarG_305")), g305, 1e-4 * g305 + 1e-2);
    EXPECT_NEAR(std::stod(s305.at("Residual_305")), e305, 1e-5 * e305);
    EXPECT_NEAR(std::stod(s305.at("h2_305")), g305 / (g305 + pe305 + e305), 1e-4);

    const std::vector<std::string> trace = testutil::read_lines(prefix() + ".rr_iteration.csv");
    ASSERT_GE(trace.size(), 4u);  // at least three iterations
    EXPECT_EQ(trace[0],
              "iter,logL,dLogL,score_norm,step_norm,alpha,rho,trust_radius,mc_score_se_max,probes_used,accepted,"
              "accepted_reason");
    EXPECT_EQ(trace[1].rfind("1,", 0), 0u);
}

// Checks that asking for Chol leads to the exact AI engine with a line search, and that the log,
// the result file and the trace agree on it.
TEST_F(TestDayRRRun, LineSearchLabelsAndTraceRows) {
    Args a = args(prefix("L"));
    a.insert(a.end(), {"--step-method", "line-search", "--var-method", "Chol"});
    const auto r = testutil::run_quennix(a);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(prefix("L") + ".log");
    EXPECT_TRUE(contains(log, "   ℹ️  Dense RR-TDM currently maps --var-method Chol to exact AI line-search"));
    EXPECT_TRUE(contains(log, "   REML engine: exact AI + backtracking line search\n"));
    EXPECT_TRUE(contains(testutil::read_file(prefix("L") + ".variance_components.txt"),
                         "Method: Dense RR-TDM REML (Exact AI, backtracking line search)\n"));
    const std::vector<std::string> trace = testutil::read_lines(prefix("L") + ".rr_iteration.csv");
    ASSERT_GE(trace.size(), 2u);
    for (std::size_t i = 1; i < trace.size(); ++i) {
        std::vector<std::string> cells;
        std::istringstream in(trace[i]);
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        // A trailing empty cell would not be returned by getline, so twelve cells also means that
        // the last one, accepted_reason, is filled.
        ASSERT_EQ(cells.size(), 12u);
        // The seventh cell is rho, the trust-region ratio. A line search has no such ratio, so the
        // column stays in place and holds nan.
        EXPECT_EQ(cells[6], "nan");
        // The reason is checked on accepted steps alone; the two permitted values are the line
        // search itself and its diagonal fallback.
        if (cells[10] == "1") {
            EXPECT_TRUE(cells[11] == "line_search" || cells[11] == "diag_fallback") << trace[i];
        }
    }
}

// The files of one and of three threads, but for the lines naming the run;
// the smallest eigenvalue of a singular Ka or Kpe is rounding noise of the
// size of the largest times the machine epsilon, equal to that size.
TEST_F(TestDayRRRun, ThreadCountLeavesTheFilesAsTheyAre) {
    auto run_with = [&](const std::string& name, const std::string& threads) {
        Args a = args(prefix(name));
        // The list ends with --threads, its value, --out and the prefix, so the value is third
        // from the end.
        a[a.size() - 3] = threads;  // the --threads value
        const auto r = testutil::run_quennix(a);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    run_with("T1", "1");
    run_with("T3", "3");
    // Drops the run time, command and output prefix lines, which differ between two runs even when
    // the results are identical.
    auto body = [&](const std::string& name) {
        std::vector<std::string> kept;
        for (const std::string& line : testutil::read_lines(prefix(name) + ".variance_components.txt"))
            if (line.rfind("Run time:", 0) != 0 && line.rfind("Command:", 0) != 0 &&
                line.rfind("  Output prefix:", 0) != 0)
                kept.push_back(line);
        return kept;
    };
    const std::vector<std::string> one = body("T1"), three = body("T3");
    ASSERT_EQ(one.size(), three.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        // Ordinary lines must match as text. The eigenspectrum lines are parsed instead, because
        // their minimum may differ by rounding.
        if (one[i].find("eigenspectrum: min=") == std::string::npos) {
            EXPECT_EQ(one[i], three[i]);
            continue;
        }
        auto min_max = [](const std::string& line) {
            // The offsets 4 and 6 are the lengths of "min=" and ", max=". The conversion of the
            // minimum stops by itself at the comma that follows it.
            const std::size_t at = line.find("min="), max_at = line.find(", max=");
            return std::make_pair(std::stod(line.substr(at + 4)), std::stod(line.substr(max_at + 6)));
        };
        const auto a = min_max(one[i]), b = min_max(three[i]);
        EXPECT_EQ(a.second, b.second) << one[i];
        // The allowed gap scales with the largest eigenvalue: a maximum of 50 permits minima that
        // differ by 5e-11.
        EXPECT_NEAR(a.first, b.first, 1e-12 * a.second) << one[i] << " / " << three[i];
    }
    EXPECT_EQ(testutil::read_file(prefix("T1") + ".rr_iteration.csv"),
              testutil::read_file(prefix("T3") + ".rr_iteration.csv"));
}

// Each case must fail with its own message on stderr and leave the log as its sole output, so a
// refused run cannot be mistaken for a finished one.
TEST_F(TestDayRRRun, BadInputStopsWithOnlyTheLog) {
    std::ostringstream header_only, one_dim, dependent;
    // Seventeen digits bring a double back exactly from text, which keeps the last column exactly
    // twice the one before. With the default six digits, 2/3 would be written as 0.666667 and its
    // double as 1.33333, and the columns would no longer be dependent.
    dependent.precision(17);
    header_only << "ID\tyield\tDIM\tHTD\tweight\n";
    one_dim << "ID\tyield\tDIM\tHTD\tweight\n";
    dependent << "ID\tyield\tDIM\tHTD\tweight\tpounds\n";
    for (std::size_t r = 0; r < 40; ++r) {
        const rrfix::Record& rec = sim.records[r];
        const std::string& id = sim.ids[static_cast<std::size_t>(rec.animal)];
        // A constant DIM of 100 makes the lowest and highest day equal, so the scaling to -1..1
        // would divide by zero.
        one_dim << id << '\t' << rec.y << "\t100\t" << rec.htd << '\t' << rec.covariate << '\n';
        dependent << id << '\t' << rec.y << '\t' << rec.dim << '\t' << rec.htd << '\t' << rec.covariate << '\t'
                  << 2.0 * rec.covariate << '\n';
    }
    testutil::write_file(dir.file("in_header.txt"), header_only.str());
    testutil::write_file(dir.file("in_onedim.txt"), one_dim.str());
    testutil::write_file(dir.file("in_dependent.txt"), dependent.str());
    struct Case {
        std::string name;
        std::string phefile;
        Args extra;
        std::string message;
        int status;
    };
    const std::vector<Case> cases = {
        {"step", "", {"--step-method", "multi-try"}, "   Supported values: default | dogleg | line-search\n", 1},
        {"nofile", dir.file("absent.txt"), {}, "❎ Error: Cannot open phenotype file: " + dir.file("absent.txt"), 1},
        {"header", dir.file("in_header.txt"), {}, "❎ Error: No valid test-day records remained after filtering", 1},
        {"onedim", dir.file("in_onedim.txt"), {}, "❎ Error: DIM column has no variation", 1},
        {"emptyclass", "", {"--resid-class-breaks", "2,3"}, "❎ Error: Residual DIM class Class_1", 1},
        {"dependent", dir.file("in_dependent.txt"), {"--qcovar-pos", "5,6"}, "not of full column rank", 1},
    };
    for (const Case& c : cases) {
        Args a = args(prefix(c.name), c.phefile);
        // The extra options come after the base ones, so the breaks 2,3 replace the earlier
        // 60,200.
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        const auto r = testutil::run_quennix(a);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << c.name << ": " << r.err;
        EXPECT_EQ(outputs(prefix(c.name)), std::vector<std::string>{"log"}) << c.name;
    }
}

TEST_F(TestDayRRRun, AFailedStartEvaluationIsStatusTwoWithoutResults) {
    // A trait whose variance overflows: the start point cannot be evaluated.
    rrfix::Simulated huge = sim;
    // The scaled values are still finite and can be read from the file, but the square of a value
    // near 1e200 is about 1e400, above the double limit of about 1.8e308.
    for (rrfix::Record& rec : huge.records) rec.y *= 1e200;
    testutil::write_file(dir.file("huge.txt"), rrfix::file_text(huge));
    const auto r = testutil::run_quennix(args(prefix("H"), dir.file("huge.txt")));
    // Status 2 tells a failed estimation apart from the refused inputs above, which end with
    // status 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "\n❎ Error: random-regression test-day REML failed.\n")) << r.err;
    EXPECT_EQ(outputs(prefix("H")), std::vector<std::string>{"log"});
}

TEST(TestDayRRSize, WarningFromFourThousandRecordsAndTheMemoryStop) {
    EXPECT_EQ(dense_test_day_rr_size_warning(3999), "");
    EXPECT_EQ(pcg_slq_test_day_rr_size_notes(3999, 400), "");
    const std::string notes = pcg_slq_test_day_rr_size_notes(4000, 400);
    EXPECT_TRUE(contains(notes, "   Iterative genetic kernel multiplies run on 400 animals with records instead of an "
                                "explicit 4000 x 4000 record kernel")) << notes;
    // 4000 x 4000 doubles take 1.28e8 bytes, and dividing by 2^30 gives 0.119209.
    EXPECT_TRUE(contains(notes, "(about 0.119209 GiB)")) << notes;
    const std::string w = dense_test_day_rr_size_warning(4000);
    EXPECT_TRUE(contains(w, "4000 x 4000 double matrix is about 0.119209 GiB")) << w;
    // 100,000 records: 8 * 3e10 bytes, beyond any int32 product.
    EXPECT_DOUBLE_EQ(dense_test_day_rr_peak_bytes(100000, 1000), 8.0 * (3.0 * 1e10 + 1e6));
    EXPECT_NO_THROW(require_test_day_rr_memory(1000, 500, 1e9));
    try {
        // The need is about 2.4e11 bytes, some 224 GiB, against 16 GiB. The explicit catch is used
        // because the message must be checked as well as the throw.
        require_test_day_rr_memory(100000, 1000, 16.0 * 1024 * 1024 * 1024);
        ADD_FAILURE() << "no stop";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(), "100000 records")) << e.what();
        EXPECT_TRUE(contains(e.what(), " 16 GiB of physical memory")) << e.what();
        EXPECT_TRUE(contains(e.what(), "--MME")) << e.what();
    }
    // The PCG-SLQ engine's exact steps hold two n x n matrices, not three.
    EXPECT_DOUBLE_EQ(dense_test_day_rr_peak_bytes(100000, 1000, 2), 8.0 * (2.0 * 1e10 + 1e6));
    // Two matrices need 8 (2 * 4e8 + 6.25e6) = 6.45e9 bytes, below the 8.59e9 available. The same
    // sizes with the default three need 9.65e9 and are refused below.
    EXPECT_NO_THROW(require_test_day_rr_memory(20000, 2500, 8.0 * 1024 * 1024 * 1024, 2));
    try {
        require_test_day_rr_memory(20000, 2500, 8.0 * 1024 * 1024 * 1024);
        ADD_FAILURE() << "no stop";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(), "(three 20000 x 20000 matrices")) << e.what();
    }
    try {
        require_test_day_rr_memory(30000, 2500, 8.0 * 1024 * 1024 * 1024, 2);
        ADD_FAILURE() << "no stop";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(contains(e.what(), "(two 30000 x 30000 matrices")) << e.what();
    }
    // A float32 kinship widened after the search is held in both precisions
    // for a moment: 12 N^2 bytes, above the exact steps' 8 (2 n^2 + N^2) when
    // the kinship holds more than twice as many IDs as there are records.
    EXPECT_DOUBLE_EQ(dense_test_day_rr_peak_bytes(20000, 2500, 2, true), 8.0 * (2.0 * 4e8 + 6.25e6));
    // The two peaks are equal at N = 2n, where 4 N^2 = 16 n^2. Here N = 50000 exceeds 40000, so
    // the widening decides; with 2500 IDs above, the exact steps did.
    EXPECT_DOUBLE_EQ(dense_test_day_rr_peak_bytes(20000, 50000, 2, true), 12.0 * 2.5e9);
    const double gib27 = 27.0 * 1024 * 1024 * 1024;  // between 8 (2 n^2 + N^2) = 2.64e10 and 3e10
    EXPECT_NO_THROW(require_test_day_rr_memory(20000, 50000, gib27, 2, false));
    EXPECT_THROW(require_test_day_rr_memory(20000, 50000, gib27, 2, true), std::runtime_error);
}

}  // namespace

}  // namespace quennix
