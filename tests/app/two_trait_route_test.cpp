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

bool two_trait_text_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TwoTraitRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // 60 animals in full-sib families of six; traits with a herd effect.
        const int n = 60;
        Eigen::MatrixXf K(n, n);
        std::vector<std::string> ids;
        std::ostringstream phe;
        phe << "ID\tt1\tt2\therd\n";
        for (int i = 0; i < n; ++i) {
            ids.push_back("A" + std::to_string(i));
            for (int j = 0; j < n; ++j) K(i, j) = i == j ? 1.0f : (i / 6 == j / 6 ? 0.5f : 0.0f);
            const double family = std::sin(1.7 * (i / 6)), own = std::cos(2.3 * i), other = std::sin(3.1 * i + 1);
            phe << ids.back() << '\t' << 10 + family + own << '\t' << 5 + 0.5 * family + other + 0.3 * own << '\t'
                << "H" << i % 3 << '\n';
        }
        phe << "ZZ\t1\t2\tH1\n";  // not in the kinship: never used
        write_kinship_matrix(K, ids, dir.file("G.txt"));
        testutil::write_file(dir.file("p.txt"), phe.str());
    }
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
        {{"--reml", "--MME"}, 1, {"Two-trait REML (--two-traits) is not available in this build."}},
        {{"--reml", "--predict"}, 1, {"Two-trait breeding values (--two-traits --predict) is not available"}},
        {{"--step-method", "dogleg", "--reml"}, 1, {"❎ Error: --step-method dogleg is not supported for dense bivariate REML"}},
    };
    for (const Case& c : cases) {
        const auto r = run_quennix(args(c.extra));
        EXPECT_EQ(r.status, c.status) << c.extra.front() << ": " << r.err;
        const std::string text = c.status == 0 ? read_file(dir.file("R.log")) + read_file(dir.file("R.bivar_results.txt"))
                                               : r.err;
        for (const std::string& line : c.in_log) EXPECT_TRUE(two_trait_text_has(text, line)) << c.extra.front() << ": " << line;
        std::remove(dir.file("R.bivar_results.txt").c_str());
    }
}

TEST_F(TwoTraitRoute, AResultFileThatCannotBeWrittenIsAnError) {
    std::filesystem::create_directory(dir.file("R.bivar_results.txt"));
    const auto r = run_quennix(args({}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(two_trait_text_has(r.err, dir.file("R.bivar_results.txt"))) << r.err;
    EXPECT_FALSE(two_trait_text_has(read_file(dir.file("R.log")), "👏 Results saved to"));
}

}  // namespace
}  // namespace quennix
