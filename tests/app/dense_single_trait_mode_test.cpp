// End to end: the dense single-trait REML route (--reml --kin-file) on small
// simulated files; what it refuses, what it writes, and its statuses.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dense_result_file.h"
#include "reml_single/reml_fixture.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using testutil::fs::exists;

class DenseSingleTraitRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = remltest::simulate(40, 2, 0.6, 0.4, 11);
        remltest::write_kinship_pair(file("G"), data_.K, data_.ids);
        remltest::write_phenotypes(file("p.txt"), data_);
    }
    testutil::RunResult run(const Args& extra) {
        Args args = {"--reml", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2", "--out", "R"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    testutil::TempDir dir_;
    remltest::RemlData data_;
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The command of the issue: the file and the log say what was fitted and how, and
// the estimates are the REML optimum of the matrix as stored (float32 on disk).
TEST_F(DenseSingleTraitRouteTest, DirectMethodWritesTheResultFileAndTheOutcomeBlock) {
    const Eigen::MatrixXd K_stored = data_.K.cast<float>().cast<double>();
    const reference::RemlOptimum best = reference::profile_reml_optimum(K_stored, data_.X, data_.y);
    struct Case {
        Args extra;
        std::string step;
        bool float32;
    };
    const Case cases[] = {
        {{"--var-method", "1", "--qcovar-pos", "3"}, "line-search", true},
        {{"--var-method", "direct", "--qcovar-pos", "3", "--step-method", "DogLeg", "--compute-precision", "float64"},
         "dogleg", false},
    };
    for (const auto& c : cases) {
        const auto r = run(c.extra);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string file_text = testutil::read_file(file("R.variance_components.txt"));
        const std::string log = testutil::read_file(file("R.log"));
        const std::vector<std::string> file_lines = {
            "Method: dense single-trait direct AI-REML\nConvergence: Converged\n",
            "\nInput Summary:\n  Analysis: Dense single-trait REML\n  Phenotype file: p.txt\n  Kinship file: G\n"
            "  Phenotype position: 2\n  Effective records: 40\n  Fixed effects: 2\n  Output prefix: R\n\n"
            "REML engine: dense single-trait direct AI-REML\nStep method: " + c.step + "\n\nVariance Components:\n",
        };
        for (const auto& line : file_lines) EXPECT_NE(file_text.find(line), std::string::npos) << line << "\n" << file_text;
        const std::vector<std::string> log_lines = {
            "ℹ️  Using Direct inversion method (may be slow for n > 2000)\n\n",
            "✅ REML Analysis Completed\n" + std::string(80, '=') +
                "\n   REML engine:  dense single-trait direct AI-REML\n   Step method:  " + c.step +
                "\n   Heritability: h² = ",
            "\n😊 All finished!\n",
            "\t40 effective records...\n",
            std::string("👉 kinship matrix size: 40 x 40 used for analysis") + (c.float32 ? " [float32]." : "."),
        };
        for (const auto& line : log_lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(r.err.find("filtered_kinship.rows()"), std::string::npos);
        EXPECT_NE(r.out.find("⏱️  Total run time: "), std::string::npos);

        // Forty records make a flat likelihood: the stopping rule (a change of logL
        // below 1e-6) leaves the estimates within about 1e-3 of the optimum here.
        const testutil::FileEstimates f = testutil::estimates_in(file_text);
        EXPECT_NEAR(f.sigma_a2, best.sigma_a2, 2e-3 * best.sigma_a2);
        EXPECT_NEAR(f.sigma_e2, best.sigma_e2, 3e-3 * best.sigma_e2);
        EXPECT_NEAR(f.h2, best.h2, 1e-3);
        EXPECT_NEAR(reference::dense_reml(K_stored, data_.X, data_.y, f.sigma_a2, f.sigma_e2).logL, best.loglik, 1e-6);
        EXPECT_GT(f.se_h2, 0.0);
    }
}

// The Cholesky method: its table and banner on standard output and in the run
// log, its name in the result file, and a second run in a fresh process repeats
// it bit for bit.
TEST_F(DenseSingleTraitRouteTest, CholeskyMethodPrintsItsTableAndRepeatsItself) {
    const Args args = {"--var-method", "cholesky", "--qcovar-pos", "3"};
    const auto first = run(args);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string file_text = testutil::read_file(file("R.variance_components.txt"));
    const std::string log = testutil::read_file(file("R.log"));
    EXPECT_NE(file_text.find("Method: dense single-trait cholesky AI-REML\n"), std::string::npos) << file_text;
    EXPECT_NE(file_text.find("Step method: line-search\n"), std::string::npos);
    for (const std::string& text :
         {std::string("[Robust_HE_init] pairs="), std::string("🏁 Quennix (LLT, dense G)\n"),
          std::string("\nIter         LogLik           sa2           se2       |score|        h2\n"),
          std::string("\nGenetic(sa2)   ")}) {
        EXPECT_NE(first.out.find(text), std::string::npos) << text;
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }
    EXPECT_NE(log.find("ℹ️  Using Cholesky decomposition for moderate-scale analysis\n\n"), std::string::npos);
    EXPECT_NE(log.find("   REML engine:  dense single-trait cholesky AI-REML\n"), std::string::npos);

    const Eigen::MatrixXd K_stored = data_.K.cast<float>().cast<double>();
    const reference::RemlOptimum best = reference::profile_reml_optimum(K_stored, data_.X, data_.y);
    const testutil::FileEstimates f = testutil::estimates_in(file_text);
    EXPECT_LE(best.loglik - reference::dense_reml(K_stored, data_.X, data_.y, f.sigma_a2, f.sigma_e2).logL,
              1e-3 * std::abs(best.loglik));

    const auto body = [](const std::string& text) { return text.substr(text.find("\nInput Summary:")); };
    const auto table = [](const std::string& out) {
        const std::size_t from = out.find("[Robust_HE_init]");
        return out.substr(from, out.find("⏱️") - from);
    };
    const auto second = run(args);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(body(testutil::read_file(file("R.variance_components.txt"))), body(file_text));
    EXPECT_EQ(table(second.out), table(first.out));

    // --hutch-score sets its probe count: more probes, a different sample.
    Args more = args;
    more.insert(more.end(), {"--hutch-score", "96"});
    const auto third = run(more);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_NE(first.out.find(", Hutch=48, "), std::string::npos);
    EXPECT_NE(third.out.find(", Hutch=96, "), std::string::npos);
    EXPECT_NE(table(third.out), table(first.out));
}

// A headerless text table gives the ID read and the record-ordered read the same
// rows, so the matrix is never one row short of the records.
TEST_F(DenseSingleTraitRouteTest, HeaderlessTextKinshipGivesEveryRecordItsRow) {
    std::ostringstream table;
    table.precision(9);
    for (Eigen::Index i = 0; i < data_.K.rows(); ++i) {
        table << data_.ids[static_cast<std::size_t>(i)];
        for (Eigen::Index j = 0; j < data_.K.cols(); ++j) table << "\t" << data_.K(i, j);
        table << "\n";
    }
    testutil::write_file(file("K.txt"), table.str());
    for (const char* precision : {"float32", "float64"}) {
        const auto r = testutil::run_quennix({"--reml", "--var-method", "1", "--kin-file", "K.txt", "--phefile", "p.txt",
                                              "--phe-pos", "2", "--qcovar-pos", "3", "--compute-precision", precision,
                                              "--out", "T"},
                                             dir_.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(testutil::read_file(file("T.log")).find("👉 kinship matrix size: 40 x 40"), std::string::npos);
    }
}

// Marker effects cannot be computed here, so the run stops before any REML or
// HE fit and before anything but the log is written.
TEST_F(DenseSingleTraitRouteTest, SnpEffectIsRefusedBeforeAnyFit) {
    const std::string message =
        "❎ Error during SNP effect estimation: SNP effect output from PLINK BED is not supported on Windows in this "
        "build\n";
    for (const Args& extra : {Args{"--var-method", "1"}, Args{"--he"}, Args{"--var-method", "1", "--predict"}}) {
        Args args = extra;
        args.insert(args.end(), {"--snp-effect", "--bedfile", "geno"});
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(ends_with(r.err, message)) << r.err;
        EXPECT_EQ(r.out.find("Start REML"), std::string::npos);
        for (const char* output : {"R.variance_components.txt", "R.ebv", "R.beta"})
            EXPECT_FALSE(exists(file(output))) << output;
        const std::string log = testutil::read_file(file("R.log"));
        EXPECT_EQ(log.find("Start analysis"), std::string::npos);
        EXPECT_TRUE(ends_with(log, message)) << log;
    }
}

TEST_F(DenseSingleTraitRouteTest, InputsTheModelCannotTakeAreRefusedBeforeAnyOutput) {
    // Three records for an intercept and a three-level factor: no residual degrees of freedom.
    testutil::write_file(file("few.txt"), "ID\ttrait\tgroup\nid1\t1.5\ta\nid2\t2.5\tb\nid3\t0.5\tc\n");
    const auto few = testutil::run_quennix({"--reml", "--var-method", "1", "--kin-file", "G", "--phefile", "few.txt",
                                            "--phe-pos", "2", "--covar-pos", "3", "--out", "R"},
                                           dir_.path().string());
    EXPECT_EQ(few.status, 1);
    EXPECT_TRUE(ends_with(few.err, "\n❎ Error: 3 records and 3 fixed-effect columns leave no residual degrees of "
                                   "freedom; REML needs more records than fixed-effect columns\n"))
        << few.err;
    // A trait with one value throughout.
    std::string flat = "ID\ttrait\n";
    for (const auto& id : data_.ids) flat += id + "\t4.25\n";
    testutil::write_file(file("flat.txt"), flat);
    const auto constant = testutil::run_quennix(
        {"--reml", "--var-method", "1", "--kin-file", "G", "--phefile", "flat.txt", "--phe-pos", "2", "--out", "R"},
        dir_.path().string());
    EXPECT_EQ(constant.status, 1);
    EXPECT_TRUE(ends_with(constant.err, "\n❎ Error: the response has the same value in all 40 records; there is no "
                                        "variance to partition\n"))
        << constant.err;
    EXPECT_FALSE(exists(file("R.variance_components.txt")));
    // The result file would replace the phenotype file.
    testutil::write_file(file("X.variance_components.txt"), testutil::read_file(file("p.txt")));
    const auto clash = testutil::run_quennix({"--reml", "--var-method", "1", "--kin-file", "G", "--phefile",
                                              "X.variance_components.txt", "--phe-pos", "2", "--out", "X"},
                                             dir_.path().string());
    EXPECT_EQ(clash.status, 1);
    EXPECT_NE(clash.err.find("would overwrite the input file"), std::string::npos) << clash.err;
}

}  // namespace

}  // namespace quennix
