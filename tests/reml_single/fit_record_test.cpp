// A fit's record is all that its report and its prediction read: a second fit in
// the same process, on other data and by another method, changes neither the
// result file written from the first record nor the residual variance that
// scales the first fit's PEVs.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "reml_single/dense_methods.h"
#include "reml_single/dense_reliability.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/quiet_log.h"
#include "reml_single/reml_fixture.h"
#include "reml_single/single_trait_summary.h"
#include "test_util.h"

namespace quennix {

namespace {

DenseSingleVarianceRecord fit_by_method(Logger& log, DenseRemlMethod method, const remltest::RemlData& d) {
    DenseRemlSettings settings;
    settings.precision = PRECISION_FLOAT64;
    return run_dense_reml_method(method, DenseRemlCall<Eigen::MatrixXd>{log, d.K, d.X, d.y, settings});
}

std::string summary_text(const testutil::TempDir& dir, const DenseSingleVarianceRecord& fit) {
    writeSingleTraitSummaryResult(dir.file("first"), "engine", "step", fit, {}, {{"Analysis", "record test"}});
    // Everything but the clock line, which may tick between the two writes.
    std::istringstream in(testutil::read_file(dir.file("first.variance_components.txt")));
    std::string text, line;
    while (std::getline(in, line))
        if (line.rfind("Run time: ", 0) != 0) text += line + "\n";
    return text;
}

TEST(DenseFitRecord, ReportAndPevScaleOfAFitIgnoreLaterFits) {
    // The second data set has ten times the variances, so anything carried over
    // from the second fit would show in the first fit's outputs.
    const remltest::RemlData first_data = remltest::simulate(60, 2, 0.6, 0.4, 71);
    const remltest::RemlData second_data = remltest::simulate(50, 1, 6.0, 4.0, 72);
    struct Case {
        DenseRemlMethod first_method, second_method;
    };
    using M = DenseRemlMethod;
    const Case cases[] = {{M::Direct, M::Eigen},  {M::Eigen, M::Direct},  {M::Cholesky, M::PcgSlq},
                          {M::PcgSlq, M::LowRank}, {M::LowRank, M::Cholesky}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(dense_reml_method_name(c.first_method)) + " then " +
                     dense_reml_method_name(c.second_method));
        if (!dense_reml_method_available(c.first_method) || !dense_reml_method_available(c.second_method)) continue;
        remltest::QuietLog quiet;
        testutil::TempDir dir;
        const DenseSingleVarianceRecord first = fit_by_method(quiet.log(), c.first_method, first_data);
        ASSERT_TRUE(first.valid);
        EXPECT_GT(first.iterations, 0);
        const std::string report = summary_text(dir, first);
        EXPECT_NE(report.find("Variance Components:"), std::string::npos) << report;

        const DenseSingleVarianceRecord second = fit_by_method(quiet.log(), c.second_method, second_data);
        ASSERT_TRUE(second.valid);
        EXPECT_GT(std::abs(second.sigma_e2 - first.sigma_e2), first.sigma_e2);

        EXPECT_EQ(summary_text(dir, first), report);
        EXPECT_EQ(dense_single_reliability_sigma2_e(first, 99.0, quiet.log()), first.sigma_e2);
        // A prediction without a fit scales by its own residual, whatever ran before.
        EXPECT_EQ(dense_single_reliability_sigma2_e(DENSE_SINGLE_NO_FIT, 99.0, quiet.log()), 99.0);
    }
}

}  // namespace

}  // namespace quennix
