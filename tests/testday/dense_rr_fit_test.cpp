// The record a dense fit returns: the warnings of its final evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <sstream>

#include "testday/dense_rr_fit.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

namespace quennix {
namespace dense_rr_fit_test {

// The evaluation and loop records are filled by hand, so no fit runs and each warning has one
// known cause. The Ka diagonal has ratio 1e-7, the first class variance 1e-11 lies under the 1e-10
// threshold while the second, 1.0, does not, and the jitter is nonzero. Kpe is the identity and
// adds no warning, which makes four. Their order is checked too, because each is read by index.
TEST(DenseRRFit, WarningsFollowTheFinalEvaluation) {
    DenseTestDayRRData data;
    data.n_coef = 2;
    data.n_classes = 2;
    data.var_y = 0.0;  // threshold 1e-10
    data.resid_breaks = {100};
    data.class_lower = {5, 100};
    data.class_upper = {100, 300};
    TestDayRRDenseEval e;
    e.ok = true;
    e.logL = -3.0;
    e.Ka = Eigen::Vector2d(1.0, 1e-7).asDiagonal();  // near singular
    e.Kpe = Eigen::Matrix2d::Identity();
    e.resid_var = Eigen::Vector2d(1e-11, 1.0);
    e.jitter_V = 1e-9;
    RRLoopResult loop;
    loop.converged = true;
    loop.practical_plateau = true;
    const TestDayRRDenseFit fit = finish_test_day_rr_fit(data, loop, e);
    ASSERT_TRUE(fit.ok);
    ASSERT_EQ(fit.warnings.size(), 4u);
    EXPECT_EQ(fit.warnings[0].rfind("RR-TDM REML stopped by a practical plateau criterion", 0), 0u);
    EXPECT_EQ(fit.warnings[1].rfind("Genetic random-regression covariance block is near singular", 0), 0u);
    EXPECT_EQ(fit.warnings[2].rfind("Residual variance for Class_1", 0), 0u);
    EXPECT_NE(fit.warnings[3].find("diagonal jitter"), std::string::npos);

    // A default loop record has not converged, and that warning takes the first place, where the
    // plateau message stood before.
    RRLoopResult unconverged;
    const TestDayRRDenseFit f2 = finish_test_day_rr_fit(data, unconverged, e);
    EXPECT_EQ(f2.warnings[0].rfind("Random-regression REML did not satisfy convergence criteria", 0), 0u);
    // A default evaluation is not ok. The failed fit carries no warnings, not even the one on
    // convergence, and its logL is infinite.
    const TestDayRRDenseFit failed = finish_test_day_rr_fit(data, unconverged, TestDayRRDenseEval{});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.warnings.empty());
    EXPECT_TRUE(std::isinf(failed.logL));
}

}  // namespace
}  // namespace quennix
