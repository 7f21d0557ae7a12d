/*
 * Checks that picking a dense REML method by its number gives the same fit as calling that method
 * directly. Both paths take the same simulated data and build their settings with the same helper,
 * so their results are compared for exact equality. A dispatch is reduced to its summary, its log
 * text and the message of a thrown exception, so one helper serves both successful and refused
 * calls.
 */
#include "reml_single/dense_method_dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "reml_single/dense_methods.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

// What one dispatch left behind. An empty error means that nothing was thrown; after a throw the
// summary keeps its default values, because the assignment to it was not completed.
struct Dispatch {
    DenseSingleTraitSummaryResult summary;
    std::string log;
    std::string error;
};

// The settings the tests hand the dispatcher: 95% / 800 low-rank, float64.
DenseRemlSettings dispatcher_settings(int max_iter, StepMethod step) {
    DenseRemlSettings settings;
    settings.max_iter = max_iter;
    settings.step_method = step;
    settings.lowrank_ratio = 0.95;
    settings.lowrank_maxrank = 800;
    settings.precision = PRECISION_FLOAT64;
    return settings;
}

// The record of the same method called directly with the dispatcher's settings
// (40 iterations, dogleg, 95% / 800 low-rank, float64).
DenseSingleVarianceRecord direct_record(const remltest::RemlData& d, DenseRemlMethod method, int max_iter,
                                        StepMethod step) {
    testutil::TempDir dir;
    Logger log(dir.file("direct.log"));
    const DenseRemlSettings settings = dispatcher_settings(max_iter, step);
    testing::internal::CaptureStdout();
    const DenseSingleVarianceRecord record =
        run_dense_reml_method(method, DenseRemlCall<Eigen::MatrixXd>{log, d.K, d.X, d.y, settings});
    testing::internal::GetCapturedStdout();
    return record;
}

template <typename KernelMatrix>
Dispatch dispatch(const KernelMatrix& K, const remltest::RemlData& d, DenseRemlMethod method,
                  const std::string& label) {
    // The directory is declared outside the inner block because the log file in it is read after
    // the logger has been closed.
    testutil::TempDir dir;
    Dispatch out;
    {
        Logger log(dir.file("t.log"));
        testing::internal::CaptureStdout();
        // A throw is caught here so that the capture of standard output is still ended below.
        // GoogleTest allows one such capture at a time, and one left open would make the next
        // CaptureStdout fail.
        try {
            out.summary = run_dense_single_trait_reml_method(log, K, d.X, d.y, method, label,
                                                             dispatcher_settings(40, STEP_DOGLEG));
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        testing::internal::GetCapturedStdout();
        log.close();
    }
    out.log = testutil::read_file(dir.file("t.log"));
    return out;
}

TEST(DenseMethodDispatch, RunsEachMethodByNumberAndCopiesItsRecord) {
    const auto d = remltest::simulate(60, 2, 0.6, 0.4, 51);
    const char* lines[] = {
        "ℹ️  Using Direct inversion method on observed-only dense A22\n\n",
        "ℹ️  Using Cholesky decomposition on observed-only dense A22\n\n",
        "ℹ️  Using Eigen-decomposition on observed-only dense A22\n\n",
        "ℹ️  Using Low-rank approximation on observed-only dense A22\n   Target variance explained: 95.00%\n"
        "   Maximum rank allowed:      800\n\n",
        "ℹ️  Using PCG + SLQ on observed-only dense A22\n\n",
    };
    for (int m = 1; m <= 5; ++m) {
        SCOPED_TRACE(m);
        const auto method = static_cast<DenseRemlMethod>(m);
        // Method 3 gets an empty label to show that the summary carries the label as handed in,
        // with no default name in its place.
        const Dispatch r = dispatch(d.K, d, method, m == 3 ? "" : "A22 method");
        if (!dense_reml_method_available(method)) {
            EXPECT_EQ(r.error, "The dense single-trait REML method " + std::to_string(m) +
                                   " is not available in this build.");
            EXPECT_EQ(r.log, "");
            continue;
        }
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.log.rfind(lines[m - 1], 0), 0u) << r.log.substr(0, 200);
        const DenseSingleVarianceRecord rec = direct_record(d, method, 40, STEP_DOGLEG);
        EXPECT_TRUE(r.summary.ok);
        EXPECT_EQ(r.summary.converged, rec.converged);
        EXPECT_EQ(r.summary.valid, rec.valid);
        ASSERT_TRUE(rec.valid);
        // Exact equality also requires the method to repeat its numbers bit for bit from one call
        // to the next, and method 5 is held to this too.
        EXPECT_EQ(r.summary.h2, rec.h2);
        EXPECT_EQ(r.summary.sigma_a2, rec.sigma_a2);
        EXPECT_EQ(r.summary.sigma_e2, rec.sigma_e2);
        EXPECT_EQ(r.summary.se_sigma_a2, rec.se_sigma_a2);
        EXPECT_EQ(r.summary.se_h2, rec.se_h2);
        EXPECT_EQ(r.summary.method, m == 3 ? "" : "A22 method");
        EXPECT_GT(r.summary.h2, 0.0);
        EXPECT_LT(r.summary.h2, 1.0);
    }
    // The single-precision instance dispatches the same way.
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    const Dispatch f = dispatch(Kf, d, DenseRemlMethod::Eigen, "float");
    EXPECT_TRUE(f.summary.ok);
    EXPECT_NE(f.log.find("ℹ️  Using Eigen-decomposition on observed-only dense A22"), std::string::npos);
}

TEST(DenseMethodDispatch, RefusesAValueOutsideTheMethods) {
    const auto d = remltest::simulate(20, 1, 0.5, 0.5, 52);
    // The values just below and just above the range 1 to 5, and a negative one. The empty log
    // shows that the check comes before the announcement line, and ok stays false since no summary
    // was assigned.
    for (int m : {0, 6, -1}) {
        SCOPED_TRACE(m);
        const Dispatch r = dispatch(d.K, d, static_cast<DenseRemlMethod>(m), "x");
        EXPECT_EQ(r.error, "run_dense_single_trait_reml_method: invalid var_method");
        EXPECT_EQ(r.log, "");
        EXPECT_FALSE(r.summary.ok);
    }
}

TEST(DenseMethodDispatch, CarriesTheConvergedFlagOfAnUnfinishedFit) {
    // One iteration allowed is raised to three, too few from the HE start here.
    const auto d = remltest::simulate(60, 2, 0.6, 0.4, 53);
    testutil::TempDir dir;
    Logger log(dir.file("t.log"));
    testing::internal::CaptureStdout();
    const DenseSingleTraitSummaryResult s = run_dense_single_trait_reml_method(
        log, d.K, d.X, d.y, DenseRemlMethod::Eigen, "eig", dispatcher_settings(1, STEP_DEFAULT));
    testing::internal::GetCapturedStdout();
    // ok must be true here even if the fit stopped short, so a caller has to read converged
    // separately. An unconverged fit must also give NaN as the standard error of h2.
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.converged, direct_record(d, DenseRemlMethod::Eigen, 1, STEP_DEFAULT).converged);
    if (!s.converged) {
        EXPECT_TRUE(std::isnan(s.se_h2));
    }
}

}  // namespace

}  // namespace quennix
