// The 305-day basis and residual against closed-form Legendre values summed
// day by day.
#include <gtest/gtest.h>

#include <cmath>

#include "rr_fixture.h"
#include "testday/rr_cumulative.h"

namespace quennix {
namespace rr_cumulative_test {

DenseTestDayRRData range(double lo, double hi, int b, std::vector<double> breaks = {}) {
    DenseTestDayRRData d;
    d.dim_min = lo;
    d.dim_max = hi;
    d.n_coef = b;
    // The count must be taken before the move below, which may leave `breaks` empty. No breaks
    // still means one class.
    d.n_classes = static_cast<int>(breaks.size()) + 1;
    d.resid_breaks = std::move(breaks);
    return d;
}

TEST(RRCumulative, BasisSumsClosedFormLegendreOverTheDays) {
    struct Case {
        double lo, hi;
        int b;
        bool below, above;
    };
    // The summed days are 1 to 305 whatever the record range, so a flag is expected where the
    // range stops short of that end: 5..300 misses both, 10..400 only the start.
    for (const Case& c : {Case{5, 300, 3, true, true}, Case{1, 305, 4, false, false}, Case{1, 305, 2, false, false},
                          Case{10, 400, 4, true, false}}) {
        SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
        const DenseTestDayRRData data = range(c.lo, c.hi, c.b);
        Eigen::VectorXd expected = Eigen::VectorXd::Zero(c.b);
        double x_first = 0, x_last = 0;
        for (int d = 1; d <= 305; ++d) {
            // For 5..300, day 1 maps to 2 (-4) / 295 - 1 = -1.027 and day 305 to 1.034, both
            // outside [-1, 1].
            const double x = 2.0 * (d - c.lo) / (c.hi - c.lo) - 1.0;
            if (d == 1) x_first = x;
            if (d == 305) x_last = x;
            for (int k = 0; k < c.b; ++k) expected[k] += rrfix::legendre_closed(k, x);
        }
        const Eigen::VectorXd got = build_rr_cumulative_basis(data);
        ASSERT_EQ(got.size(), c.b);
        // The tolerance is relative for large sums but absolute below 1. Over 1..305 the days lie
        // symmetrically about zero, so the P1 sum cancels to about 0 and a purely relative bound
        // would be too tight.
        for (int k = 0; k < c.b; ++k) EXPECT_NEAR(got[k], expected[k], 1e-9 * std::max(1.0, std::abs(expected[k])));
        EXPECT_EQ(got[0], 305.0);
        if (!c.below) {
            EXPECT_EQ(x_first, -1.0);
        }
        if (c.lo == 5) {
            EXPECT_LT(x_first, -1.0);  // extrapolated, not clamped
        }
        // Only the two flags are looked at here; the covariances and the variance just fill the
        // arguments.
        const RR305Summary s = rr_305_summary(data, Eigen::MatrixXd::Identity(c.b, c.b),
                                              Eigen::MatrixXd::Identity(c.b, c.b), Eigen::VectorXd::Ones(1));
        EXPECT_EQ(s.extrapolated_below, c.below);
        EXPECT_EQ(s.extrapolated_above, c.above);
        (void)x_last;
    }
}

TEST(RRCumulative, ResidualFollowsTheDayClasses) {
    const DenseTestDayRRData three = range(5, 300, 2, {60, 200});
    // Days 1..60, 61..200, 201..305: 60, 140 and 105 days.
    EXPECT_DOUBLE_EQ(rr_cumulative_residual_variance(three, Eigen::Vector3d(1, 10, 100)), 60 + 1400 + 10500);
    const DenseTestDayRRData one = range(5, 300, 2);
    EXPECT_DOUBLE_EQ(rr_cumulative_residual_variance(one, Eigen::VectorXd::Constant(1, 2.5)), 305 * 2.5);
    // With no variances there is no first class to fall back on, so the result is NaN and not
    // zero.
    EXPECT_TRUE(std::isnan(rr_cumulative_residual_variance(one, Eigen::VectorXd())));
    // A class beyond the vector takes the first class's variance.
    EXPECT_DOUBLE_EQ(rr_cumulative_residual_variance(three, Eigen::Vector2d(1, 10)), 60 + 1400 + 105);
}

TEST(RRCumulative, SummaryIsTheQuadraticFormOfTheBasis) {
    const DenseTestDayRRData data = range(5, 300, 2, {150});
    Eigen::MatrixXd Ka(2, 2), Kpe(2, 2);
    Ka << 4, 1, 1, 2;
    Kpe << 3, -0.5, -0.5, 1;
    // These are the sums of P0 and P1 over the days: c0 = 305 and c1 = 2 * 45140 / 295 - 305,
    // about 1.034.
    double c0 = 0, c1 = 0;
    for (int d = 1; d <= 305; ++d) {
        c0 += 1.0;
        c1 += 2.0 * (d - 5.0) / 295.0 - 1.0;
    }
    // The form c'Kc counts the off-diagonal entry twice, hence 2 * 1 for Ka here and 2 * (-0.5) =
    // -1 for Kpe below.
    const double vg = 4 * c0 * c0 + 2 * c0 * c1 + 2 * c1 * c1;
    const double vpe = 3 * c0 * c0 - 1.0 * c0 * c1 + c1 * c1;
    // The break at 150 puts days 1..150 in the first class and the other 155 in the second: 1050 +
    // 1395 = 2445.
    const double res = 150 * 7.0 + 155 * 9.0;
    const RR305Summary s = rr_305_summary(data, Ka, Kpe, Eigen::Vector2d(7, 9));
    EXPECT_NEAR(s.var_g, vg, 1e-9 * vg);
    EXPECT_NEAR(s.var_pe, vpe, 1e-9 * vpe);
    EXPECT_DOUBLE_EQ(s.residual, res);
    EXPECT_NEAR(s.h2, vg / (vg + vpe + res), 1e-12);
    EXPECT_NEAR(s.pe2, vpe / (vg + vpe + res), 1e-12);
    EXPECT_NEAR(s.repeatability, (vg + vpe) / (vg + vpe + res), 1e-12);
    // The missing residual turns into NaN and must carry into the total and the ratio, so that no
    // heritability is reported without a residual.
    const RR305Summary empty = rr_305_summary(data, Ka, Kpe, Eigen::VectorXd());
    EXPECT_TRUE(std::isnan(empty.total));
    EXPECT_TRUE(std::isnan(empty.h2));
}

}  // namespace
}  // namespace quennix
