// The matrix-free PCG-SLQ engine of the dense test-day run end to end: the
// built program's log lines for each engine option, its result files beside
// the exact engine's, and repeat runs giving the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "genotype/kinship_files.h"
#include "test_util.h"
#include "testday/rr_fixture.h"

namespace quennix {
namespace {

using Args = std::vector<std::string>;
using rrfix::contains;
namespace fs = std::filesystem;

// Uses the same simulation arguments as the exact engine's run test, with the kinship and records
// written afresh to a separate directory for each test.
class TestDayRRPcgSlqRun : public ::testing::Test {
protected:
    testutil::TempDir dir;
    rrfix::Simulated sim = rrfix::simulate(40, 160, 8, 47);

    void SetUp() override {
        WriteGRMBin(dir.file("G"), sim.A.cast<float>(), sim.ids, std::cout);
        testutil::write_file(dir.file("td.txt"), rrfix::file_text(sim));
    }

    // Takes a bare output name and places it in the test directory. The extra options go last, so
    // a case can add to the base command without repeating it.
    Args args(const std::string& out, const Args& extra) const {
        Args a = {"--reml",     "--test-day", "--rr-order",   "2",       "--dim-col",  "3",
                  "--htd-col",  "4",          "--kin-file",   dir.file("G"), "--phefile", dir.file("td.txt"),
                  "--phe-pos",  "2",          "--max-iter",   "6",       "--threads",  "2",
                  "--var-method", "pcg_slq",  "--out",        dir.file(out)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

TEST_F(TestDayRRPcgSlqRun, EngineOptionsGiveTheirLinesAndRunsRepeat) {
    struct Case {
        std::string out;
        Args extra;
        std::vector<std::string> present, absent;
    };
    // The float32 and promotion lines are named because they are expected in one case and must be
    // missing in another, so both checks use the same text.
    const std::string float_line =
        "   Compute precision: float32 animal-level kinship storage/matvec for RR PCG-SLQ; exact final summaries "
        "remain float64.\n";
    const std::string promote =
        "   Prediction/reliability requires dense double kinship; promoting float32 GRM to float64.\n";
    // P keeps the default float32 kinship, which prediction has to widen. D asks for float64 from
    // the start, so neither line may appear. G requests 3 probes and must report 5, the lowest
    // count accepted, in both the settings and the engine line. The 32 / 40 in P means that eight
    // animals of the kinship have no records.
    const std::vector<Case> cases = {
        {"P",
         {"--predict"},
         {"👉 Selected variance estimation method: dense RR-TDM matrix-free PCG-SLQ dogleg\n",
          "   RR-TDM PCG-SLQ settings: hutch-score=48, probe-dist=rademacher, probe-seed=20260422, Lanczos k=30, "
          "PCG maxit=500, PCG tol=1e-5\n",
          "👉 Preparing animal-level RR PCG-SLQ operator...\n", "   Animals with records in RR operator: 32 / 40\n",
          float_line, "   REML engine: matrix-free PCG-SLQ + trust-region dogleg\n",
          "   PCG-SLQ probes floor: 48, probe dist: rademacher, probe seed: 20260422, Lanczos k=30, PCG maxit=500, "
          "PCG tol=1e-5\n",
          "      mcSE       m", promote},
         {}},
        {"D", {"--compute-precision", "float64", "--predict"}, {"👉 Preparing animal-level RR PCG-SLQ operator"},
         {float_line, promote}},
        {"G",
         {"--probe-dist", "gaussian", "--hutch-score", "3", "--step-method", "line-search"},
         {"probe-dist=gaussian", "hutch-score=5,", "probe dist: gaussian", "PCG-SLQ probes floor: 5,",
          "dense RR-TDM matrix-free PCG-SLQ line-search\n",
          "   REML engine: matrix-free PCG-SLQ + backtracking line search\n"},
         {}},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure inside the loop, since the checks themselves are the
        // same for all cases.
        SCOPED_TRACE(c.out);
        const auto r = testutil::run_quennix(args(c.out, c.extra));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = testutil::read_file(dir.file(c.out) + ".log");
        for (const std::string& part : c.present) EXPECT_TRUE(contains(log, part)) << part << "\n" << log;
        for (const std::string& part : c.absent) EXPECT_FALSE(contains(log, part)) << part;
        const std::string vc = testutil::read_file(dir.file(c.out) + ".variance_components.txt");
        // G is the one case that passes --step-method line-search; the others use the dogleg, and
        // the method line of the result file must say so.
        const bool line_search = c.out == "G";
        EXPECT_TRUE(contains(vc, line_search ? "Dense RR-TDM REML (matrix-free PCG-SLQ, backtracking line search)"
                                             : "Dense RR-TDM REML (matrix-free PCG-SLQ, trust-region dogleg)"))
            << vc;
        const std::vector<std::string> trace = testutil::read_lines(dir.file(c.out) + ".rr_iteration.csv");
        ASSERT_GE(trace.size(), 2u);
        // probes_used is the tenth field.
        std::stringstream row(trace[1]);
        std::string field;
        // The loop has no body: after ten reads, field holds the tenth value. The row count
        // asserted above ensures there is a first iteration to read.
        for (int k = 0; k < 10 && std::getline(row, field, ','); ++k) {}
        EXPECT_GT(std::stoi(field), 0) << trace[1];
        if (c.out == "P") {
            // The promotion line comes before the prediction starts.
            EXPECT_LT(log.find(promote), log.find("🏃 Predicting")) << log;
            // These files come from the prediction step, so they show that it ran to the end after
            // the kinship was widened.
            for (const char* ext : {".rrcoef", ".rrcurve", ".rr305", ".beta", ".anova"})
                EXPECT_TRUE(fs::exists(dir.file(c.out) + ext)) << ext;
        }
    }

    // The same run twice: the same bytes in every file but the log, apart
    // from the result header's run time, command and output prefix.
    const auto again = testutil::run_quennix(args("P2", {"--predict"}));
    ASSERT_EQ(again.status, 0) << again.err;
    // Leaves out the lines that name the run or its duration. The prefix is searched for anywhere
    // in the line because that line is indented.
    auto numbers_of = [&](const std::string& out, const char* ext) {
        std::vector<std::string> kept;
        for (const std::string& line : testutil::read_lines(dir.file(out) + ext))
            if (line.rfind("Run time:", 0) != 0 && line.rfind("Command:", 0) != 0 &&
                line.find("Output prefix:") == std::string::npos)
                kept.push_back(line);
        return kept;
    };
    // Whole lists of lines are compared as text, so a missing line or a change in the last printed
    // digit fails, with the file's extension in the message.
    for (const char* ext : {".variance_components.txt", ".rr_iteration.csv", ".rrcoef", ".rrcurve", ".rr305"})
        EXPECT_EQ(numbers_of("P", ext), numbers_of("P2", ext)) << ext;
}

}  // namespace
}  // namespace quennix
