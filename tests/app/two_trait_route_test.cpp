// The --two-traits route end to end: the built program on a small data set,
// its log lines, the result file and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "genotype/kinship_files.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::read_file;
using testutil::run_quennix;

// Plain substring search, so a wanted text may match in the middle of a longer line. Where the end
// of a line matters, as in "  Fixed effects trait 1: 3\n", the caller puts the newline into the
// part.
bool two_trait_text_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// gtest builds a fresh object for each test, so each test gets its own directory, kinship and
// phenotype file. Runs inside one test share the output prefix R and find the files of the run
// before them.
class TwoTraitRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // 60 animals with records in full-sib families of six, and A60 without;
        // traits with a herd effect.
        const int n = 60;
        Eigen::MatrixXf K(n + 1, n + 1);
        std::vector<std::string> ids;
        std::ostringstream phe;
        phe << "ID\tt1\tt2\therd\n";
        // Integer division forms the families: animals 0 to 5 give 0, 6 to 11 give 1. Animal 60
        // gives 10, a family of its own, so A60 has relationship 0 to the other animals.
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n; ++j) K(i, j) = i == j ? 1.0f : (i / 6 == j / 6 ? 0.5f : 0.0f);
        ids.push_back("A60");
        for (int i = 0; i < n; ++i) {
            // Inserting before the last element keeps A60 at the end. After pass i the list reads
            // A0 ... Ai, A60, so ids[i] is the animal just added and list position i matches row i
            // of K.
            ids.insert(ids.end() - 1, "A" + std::to_string(i));
            // Fixed sines and cosines stand in for random draws, so the data are the same in each
            // run. `family` is constant over six animals. Both `family` and `own` enter both
            // traits, which ties the traits together between and within families.
            const double family = std::sin(1.7 * (i / 6)), own = std::cos(2.3 * i), other = std::sin(3.1 * i + 1);
            phe << ids[static_cast<std::size_t>(i)] << '\t' << 10 + family + own << '\t' << 5 + 0.5 * family + other + 0.3 * own << '\t'
                << "H" << i % 3 << '\n';
        }
        phe << "ZZ\t1\t2\tH1\n";  // not in the kinship: never used
        write_kinship_matrix(K, ids, dir.file("G.txt"));
        testutil::write_file(dir.file("p.txt"), phe.str());
    }
    // `extra` goes after the base options, and a case that repeats one, such as --phe-pos2, counts
    // on the later value replacing the earlier. Column numbers start at 1 with the ID column.
    std::vector<std::string> args(const std::vector<std::string>& extra) const {
        std::vector<std::string> a = {"--two-traits", "--kin-file", dir.file("G.txt"), "--phefile", dir.file("p.txt"),
                                      "--phe-pos1",   "2",          "--phe-pos2",      "3",       "--covar-pos",
                                      "4",            "--out",      dir.file("R")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    testutil::TempDir dir;
};

TEST_F(TwoTraitRoute, CholeskyRunWritesItsLogAndResultFile) {
    const auto r = run_quennix(args({}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(dir.file("R.log"));
    for (const char* line : {"🔬 Starting Bivariate REML Analysis", "   Dense REML method: cholesky",
                             "Using dense Cholesky AI-REML for dense bivariate REML", "✓ Converged at iteration ",
                             "📊 Bivariate REML Analysis Results", "\t60 effective records without missing data",
                             "   Trait 1 factor covariates: 4\n"})
        EXPECT_TRUE(two_trait_text_has(log, line)) << line;
    const std::string file = read_file(dir.file("R.bivar_results.txt"));
    for (const char* line : {"Bivariate REML Analysis Results\n", "Method: dense Cholesky AI-REML\n",
                             "  Effective records: 60\n", "  Fixed effects trait 1: 3\n", "Covar3_H1\t(included in model)",
                             "Log-Likelihood: ", "rP_raw_complete_cases\t"})
        EXPECT_TRUE(two_trait_text_has(file, line)) << line;
    // The labels are right-aligned in 20 characters: "Var(G_trait1)" has 13 and needs 7 spaces
    // before it, "Cov(G_12)" has 9 and needs 11.
    for (const char* label : {"Var(G_trait1)", "Var(G_trait2)", "Cov(G_12)", "Var(E_trait1)", "Var(E_trait2)",
                              "Cov(E_12)"})
        EXPECT_TRUE(two_trait_text_has(file, std::string(20 - std::string(label).size(), ' ') + label)) << label;
}

TEST_F(TwoTraitRoute, MethodsAndRefusals) {
    struct Case {
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> in_log;  // or, for a refusal, in standard error
    };
    // Asking for 2 probes is expected to be logged as 5. The --MME refusal is given as two
    // fragments because the path between them depends on the temporary directory.
    const std::vector<Case> cases = {
        {{"--var-method", "eigen"}, 0,
         {"   Dense REML method: eigen-decomposition", "   ⚠️  eigen is experimental in dense bivariate REML.",
          "Method: eigen-decomposition"}},
        {{"--var-method", "lowrank", "--lowrank-maxrank", "60"}, 0,
         {"   Low-rank ratio:    95%, max rank: 60", "Low-rank bivariate dense REML approximation:",
          "Method: low-rank dense approximation"}},
        {{"--var-method", "direct", "--compute-precision", "float64"}, 0,
         {"   ⚠️  direct is experimental in dense bivariate REML; cholesky remains the recommended mainline.",
          "Method: direct dense inverse AI-REML"}},
        {{"--var-method", "pcg", "--hutch-score", "2"}, 0,
         {"   PCG-SLQ probes:    5", "   Effective method: cholesky",
          "Method: PCG-SLQ requested; dense Cholesky AI-REML used"}},
        {{"--phe-pos2", "2"}, 1, {"❎ Error: The two phenotype columns must be different"}},
        {{"--phe-pos2", "9"}, 1, {"❎ Error in bivariate REML analysis: Invalid phe_pos2 at line 2"}},
        // The sparse route reads a sparse inverse, which a dense kinship is not.
        {{"--reml", "--MME"}, 1, {"❎ Error: Cannot open ", ".inv.id"}},
        {{"--step-method", "dogleg", "--reml"}, 1, {"❎ Error: --step-method dogleg is not supported for dense bivariate REML"}},
    };
    for (const Case& c : cases) {
        const auto r = run_quennix(args(c.extra));
        EXPECT_EQ(r.status, c.status) << c.extra.front() << ": " << r.err;
        // A passing run may show an expected text in its log or in its result file, so the two are
        // searched as one. A refused run is judged by standard error alone.
        const std::string text = c.status == 0 ? read_file(dir.file("R.log")) + read_file(dir.file("R.bivar_results.txt"))
                                               : r.err;
        for (const std::string& line : c.in_log) EXPECT_TRUE(two_trait_text_has(text, line)) << c.extra.front() << ": " << line;
        // The next case writes to the same prefix. Without this removal its result file could be
        // the one left by this case, and a method that wrote nothing would still pass.
        std::remove(dir.file("R.bivar_results.txt").c_str());
    }
}

TEST_F(TwoTraitRoute, PredictionWritesTheFixedEffectsAndThreeEbvFiles) {
    // The run with reliabilities goes first, so the shorter header expected in the second pass can
    // appear only if the EBV files were written anew.
    for (const bool reliability : {true, false}) {
        std::vector<std::string> extra = {"--reml", "--predict"};
        if (reliability) extra.push_back("--reliability");
        const auto r = run_quennix(args(extra));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = read_file(dir.file("R.log"));
        EXPECT_TRUE(two_trait_text_has(log, "✓ Breeding value prediction completed!\n"));
        EXPECT_TRUE(two_trait_text_has(log, "😊 Analysis completed successfully!"));
        EXPECT_TRUE(two_trait_text_has(log, "   Solving in V-form"));
        const auto beta = testutil::read_lines(dir.file("R.beta"));
        ASSERT_EQ(beta.size(), 7u);  // header and three effects per trait
        EXPECT_EQ(beta[0], "Trait\tName\tEstimate");
        EXPECT_EQ(beta[1].substr(0, 17), "Trait1\tIntercept\t");
        const auto t2 = testutil::read_lines(dir.file("R.trait2.EBV.txt"));
        ASSERT_EQ(t2.size(), 62u);  // every kinship individual, the one without records last as in the file
        EXPECT_EQ(t2[0], reliability ? "Sample_ID\tEBV_Trait2\tSE_Trait2\tPEV_Trait2\tReliability_Trait2"
                                     : "Sample_ID\tEBV_Trait2");
        EXPECT_EQ(t2[61].substr(0, 4), "A60\t");
        EXPECT_EQ(testutil::read_lines(dir.file("R.bivar.EBV.txt")).size(), 62u);
        EXPECT_EQ(testutil::read_lines(dir.file("R.trait1.EBV.txt")).size(), 62u);
    }
}

TEST_F(TwoTraitRoute, AResultFileThatCannotBeWrittenIsAnError) {
    // A directory under the result file's own name makes opening that file for writing fail,
    // whatever rights the user running the test has.
    std::filesystem::create_directory(dir.file("R.bivar_results.txt"));
    const auto r = run_quennix(args({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(two_trait_text_has(r.err, dir.file("R.bivar_results.txt"))) << r.err;
    // The success line must not be logged when the file could not be written.
    EXPECT_FALSE(two_trait_text_has(read_file(dir.file("R.log")), "👏 Results saved to"));
}

}  // namespace
}  // namespace quennix
