// End to end: the dense single-trait REML route with its default method,
// PCG-SLQ on a single-precision kernel: what it prints, what the log and the
// result file say, and estimates within the method's Monte-Carlo error of the
// exact REML optimum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dense_result_file.h"
#include "reml_reference.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;

// Each test gets a fresh temporary directory with its own kinship and phenotype files, so no
// output of one test can satisfy another. The program runs inside that directory, which is why
// run() passes bare names such as G and R, while the test reads the same files through file().
class PcgSlqRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 150 and 2 come back as n=150, p=2 in the banner line that the first test expects, so
        // the two places must change together.
        data_ = remltest::simulate(150, 2, 0.6, 0.4, 61);
        remltest::write_kinship_pair(file("G"), data_.K, data_.ids);
        remltest::write_phenotypes(file("p.txt"), data_);
    }
    testutil::RunResult run(const Args& extra) {
        Args args = {"--reml", "--kin-file", "G", "--phefile", "p.txt", "--phe-pos", "2", "--qcovar-pos", "3",
                     "--out", "R"};
        // Extra options go after the fixed ones, so a case adds only what it varies, and an empty
        // list exercises the program's defaults.
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    testutil::TempDir dir_;
    remltest::RemlData data_;
};

// A plain substring search: a line is tied to its end only where the caller includes the "\n" in
// part.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(PcgSlqRouteTest, DefaultMethodFitsAndWritesTheResultFile) {
    // The matrix as stored (float32 on disk) and its exact REML optimum.
    const Eigen::MatrixXd K_stored = data_.K.cast<float>().cast<double>();
    const reference::RemlOptimum best = reference::profile_reml_optimum(K_stored, data_.X, data_.y);
    // The 8 equals the probe count that a run without --hutch-score reports, as the next test
    // checks. The spread computed here sets the tolerances below, so it has to describe the same
    // amount of sampling noise.
    const Eigen::Vector2d sd =
        reference::trace_monte_carlo_sd(K_stored, data_.X, data_.y, best.sigma_a2, best.sigma_e2, 8);
    struct Case {
        Args extra;
        std::string step, precision;
    };
    // The first case passes no option and so pins the defaults: line search and float32 products.
    // The other two change the step method, and then the precision together with an explicitly
    // named pcg method.
    const Case cases[] = {
        {{}, "line-search", "Compute precision: float32 kernel matvec; REML optimizer/scalars remain float64\n"},
        {{"--step-method", "dogleg"}, "dogleg",
         "Compute precision: float32 kernel matvec; REML optimizer/scalars remain float64\n"},
        {{"--compute-precision", "float64", "--var-method", "pcg"}, "line-search",
         "Compute precision: float64 kernel matvec and REML optimizer/scalars\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step + " " + c.precision);
        // All cases write to the prefix R, so the log and result file are read straight after each
        // run, before the next one reuses the names.
        const auto r = run(c.extra);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        const std::string log = testutil::read_file(file("R.log"));
        const std::string result = testutil::read_file(file("R.variance_components.txt"));
        for (const std::string& line :
             {std::string("ℹ️  Using PCG + SLQ for large-scale analysis\n\n"),
              "✅ REML Analysis Completed\n" + std::string(80, '=') +
                  "\n   REML engine:  dense single-trait PCG-SLQ REML\n   Step method:  " + c.step + "\n"}) {
            EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
        }
        // The method's own lines and its table reach the console and the run log.
        for (const std::string& line :
             {c.precision, std::string("🏁 Tolvary_PCG_SLQ (dense G, n=150, p=2, pcg_tol=1e-06)\n"),
              std::string("\nIter    LogLik(est)           sa2           se2       |score|        h2     pcgIt\n"),
              std::string("✓ Converged by relative LL change < 0.000001\n"),
              std::string("             REML Variance Component Estimates (Quennix PCG-SLQ)\n")}) {
            EXPECT_TRUE(contains(r.out, line)) << line;
            EXPECT_TRUE(contains(log, line)) << line;
        }
        EXPECT_TRUE(contains(result, "Method: dense single-trait PCG-SLQ REML\nConvergence: Converged\n")) << result;
        const testutil::FileEstimates f = testutil::estimates_in(result);
        // The tolerance is four Monte-Carlo standard deviations plus 0.1% of the optimum. With an
        // optimum of 0.6 and an sd of 0.01 the estimate may be off by 0.04 + 0.0006 = 0.0406.
        EXPECT_NEAR(f.sigma_a2, best.sigma_a2, 4.0 * sd(0) + 1e-3 * best.sigma_a2);
        EXPECT_NEAR(f.sigma_e2, best.sigma_e2, 4.0 * sd(1) + 1e-3 * best.sigma_e2);
        // A NaN fails these comparisons too, so a converged run has to report real standard
        // errors.
        EXPECT_GT(f.se_a, 0.0);
        EXPECT_GT(f.se_h2, 0.0);
    }
}

// --hutch-score buys probes, and the log-likelihood printed is labelled an
// estimate with a Monte-Carlo SE that covers the exact value at the estimates.
TEST_F(PcgSlqRouteTest, ProbeCountIsTheUsersAndTheLogLikelihoodIsAnEstimateWithItsError) {
    const Eigen::MatrixXd K_stored = data_.K.cast<float>().cast<double>();
    for (const int probes : {8, 64}) {
        SCOPED_TRACE(probes);
        // Eight probes are requested by leaving the option out, which checks the default; 64 goes
        // through --hutch-score.
        const auto r = run(probes == 8 ? Args{} : Args{"--hutch-score", std::to_string(probes)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "🔧 SLQ precompute: probes=" + std::to_string(probes) + ", lanczos_k=30\n"));
        const std::string lead = "Log-likelihood (SLQ estimate over " + std::to_string(probes) + " probes): ";
        const std::size_t at = r.out.find(lead);
        ASSERT_NE(at, std::string::npos) << r.out;
        // stod stops at the first character that cannot belong to a number, here the comma that
        // begins ", Monte-Carlo SE ".
        const double estimate = std::stod(r.out.substr(at + lead.size()));
        const std::string se_lead = ", Monte-Carlo SE ";
        // The search starts at the log-likelihood line, so an earlier line with the same words
        // could not supply the value.
        const double mc_se = std::stod(r.out.substr(r.out.find(se_lead, at) + se_lead.size()));
        const testutil::FileEstimates f =
            testutil::estimates_in(testutil::read_file(file("R.variance_components.txt")));
        // The exact value is taken at the variances this run reported, not at the REML optimum.
        // The difference then measures the error of the log-likelihood estimate and not the
        // distance between two sets of variances.
        const double exact = reference::dense_reml(K_stored, data_.X, data_.y, f.sigma_a2, f.sigma_e2).logL;
        EXPECT_GT(mc_se, 0.0);
        // With an SE of 0.05 the allowed gap is 4 x 0.05 + 0.001 = 0.201.
        EXPECT_LT(std::abs(estimate - exact), 4.0 * mc_se + 1e-3) << estimate << " against " << exact;
    }
}

TEST_F(PcgSlqRouteTest, IterationLimitStopsBeforeConvergenceWithNaNStandardErrors) {
    const auto r = run({"--max-iter", "3"});
    // Reaching the iteration limit is not a failure of the program: it exits with 0 and says in
    // the console, log and result file that it did not converge.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "⚠️  PCG-SLQ REML did not satisfy convergence criteria within 3 iterations.\n"));
    const std::string log = testutil::read_file(file("R.log"));
    EXPECT_TRUE(contains(log, "⚠️  REML Analysis Stopped Before Convergence\n")) << log;
    const std::string result = testutil::read_file(file("R.variance_components.txt"));
    EXPECT_TRUE(contains(result, "Convergence: Not converged\n")) << result;
    const testutil::FileEstimates f = testutil::estimates_in(result);
    EXPECT_TRUE(std::isnan(f.se_a) && std::isnan(f.se_e) && std::isnan(f.se_h2)) << result;
    // The last variances are still written; only their standard errors are withheld as NaN.
    EXPECT_GT(f.sigma_a2, 0.0);
}

// --threads sets the BLAS threads of the kernel products; the estimates move
// only by the rounding of the float products.
TEST_F(PcgSlqRouteTest, ThreadCountChangesOnlyRounding) {
    std::vector<testutil::FileEstimates> fits;
    for (const char* threads : {"1", "3"}) {
        const auto r = run({"--threads", threads});
        ASSERT_EQ(r.status, 0) << r.err;
        // Both runs write the same R files, so the estimates are stored inside the loop, before
        // the second run.
        fits.push_back(testutil::estimates_in(testutil::read_file(file("R.variance_components.txt"))));
    }
    // Equality is relative, not exact: an estimate of 0.6 may move by 0.000006 between one and
    // three threads.
    EXPECT_NEAR(fits[1].sigma_a2, fits[0].sigma_a2, 1e-5 * fits[0].sigma_a2);
    EXPECT_NEAR(fits[1].sigma_e2, fits[0].sigma_e2, 1e-5 * fits[0].sigma_e2);
}

}  // namespace

}  // namespace quennix
