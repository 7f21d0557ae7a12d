// End to end: the eigen and low-rank methods (--var-method 3 and 4) through the
// dense single-trait route: their log lines, the result file, the step methods
// the route accepts, and results that do not change with --threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dense_result_file.h"
#include "reml_single/pedigree_kinship_fixture.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;

class SpectralRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = remltest::simulate(80, 1, 0.6, 0.4, 17);
        remltest::write_kinship_pair(dir_.file("G"), data_.K, data_.ids);
        remltest::write_phenotypes(dir_.file("p.txt"), data_);
    }
    testutil::RunResult run(const Args& extra) {
        Args args = {"--reml", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2", "--out", "R"};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args, dir_.path().string());
    }
    // The result file from its estimates on (the header names the command line).
    std::string estimates() const {
        const std::string text = testutil::read_file(dir_.file("R.variance_components.txt"));
        const auto at = text.find("Variance Components:");
        return at == std::string::npos ? "" : text.substr(at);
    }
    std::string log() const { return testutil::read_file(dir_.file("R.log")); }

    testutil::TempDir dir_;
    remltest::RemlData data_;
};

TEST_F(SpectralRouteTest, BothMethodsRunWithEveryAcceptedStepMethodAndAnyThreadCount) {
    struct Case {
        const char* method;
        const char* announcement;
        const char* banner;
        const char* engine;
    };
    const Case cases[] = {
        {"eigen", "ℹ️  Using Eigen-decomposition for moderate analysis\n", "👉 HE-EIG REML (HE init + eig + AI)\n",
         "Method: dense single-trait eigen REML\n"},
        {"lowrank", "ℹ️  Using Low-rank approximation for large-scale analysis\n",
         "👉 low-rank REML (adaptive k v3)\n", "Method: dense single-trait low-rank REML\n"},
    };
    for (const Case& c : cases) {
        for (const char* step : {"default", "line-search", "dogleg"}) {
            SCOPED_TRACE(std::string(c.method) + " " + step);
            std::string first;
            for (const char* threads : {"1", "4"}) {
                const auto r = run({"--var-method", c.method, "--step-method", step, "--threads", threads,
                                    "--compute-precision", "float64"});
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string text = log();
                EXPECT_NE(text.find(c.announcement), std::string::npos);
                EXPECT_NE(text.find(c.banner), std::string::npos);
                EXPECT_NE(text.find("✓ Converged at iter "), std::string::npos) << text;
                EXPECT_NE(text.find("✅ REML Analysis Completed"), std::string::npos);
                const std::string file = testutil::read_file(dir_.file("R.variance_components.txt"));
                EXPECT_NE(file.find(c.engine), std::string::npos);
                EXPECT_NE(file.find("Convergence: Converged"), std::string::npos) << file;
                if (first.empty()) first = estimates();
                else EXPECT_EQ(estimates(), first);
            }
            EXPECT_NE(first.find("  Genetic"), std::string::npos);
        }
    }
}

TEST_F(SpectralRouteTest, SinglePrecisionKinshipIsTheDefaultPath) {
    const auto r = run({"--var-method", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(log().find(" used for analysis [float32]."), std::string::npos);
    EXPECT_NE(log().find("🧮 Performing eigendecomposition...\n"), std::string::npos);
}

// The relationship block of 240 young animals of a closely bred herd, where the
// eigen method's default update used to run away from a poor start to
// variances of 1e20 and more and still write them: it now writes the estimates
// of the direct method.
TEST(SpectralPedigreeRoute, EigenMethodWritesTheDirectMethodsEstimates) {
    const auto block = remltest::simulate_pedigree_block(240, 0.3, 0.7, 1);
    remltest::RemlData data{block.A22, block.X, block.y, {}};
    for (int i = 0; i < 240; ++i) data.ids.push_back("a" + std::to_string(i + 1));
    testutil::TempDir dir;
    remltest::write_kinship_pair(dir.file("A22"), data.K, data.ids);
    remltest::write_phenotypes(dir.file("p.txt"), data);
    const auto fit = [&](const char* method) {
        const auto r = testutil::run_quennix({"--reml", "--kin-file", "A22", "--phefile", "p.txt", "--phe-pos", "2",
                                              "--out", method, "--var-method", method},
                                             dir.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string file = testutil::read_file(dir.file(std::string(method) + ".variance_components.txt"));
        EXPECT_NE(file.find("Convergence: Converged"), std::string::npos) << file;
        return testutil::estimates_in(file);
    };
    const testutil::FileEstimates direct = fit("direct"), eigen = fit("eigen");
    // Single-precision eigenvectors and the methods' stop rules: agreement to about 1e-3.
    EXPECT_NEAR(eigen.h2, direct.h2, 5e-3);
    EXPECT_NEAR(eigen.sigma_a2, direct.sigma_a2, 5e-3 * (direct.sigma_a2 + direct.sigma_e2));
    EXPECT_NEAR(eigen.sigma_e2, direct.sigma_e2, 5e-3 * (direct.sigma_a2 + direct.sigma_e2));
}

}  // namespace

}  // namespace quennix
