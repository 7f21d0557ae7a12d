/*
 * Checks the variance and log-determinant helpers against values found another way: a two-pass sum
 * for the variance, an LU determinant for a positive definite matrix, and hand-worked pivots for
 * degenerate ones. The log-determinant helpers take a finished LLT or LDLT factor, so the tests
 * factor first and then pass one factor to several helpers.
 */
#include "numerics/logdet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dense_fixtures.h"

namespace quennix {

namespace {

TEST(Variance, SampleVarianceOfVectorAndColumn) {
    struct Case {
        Eigen::VectorXd y;
        double want;
    };
    Eigen::VectorXd four(4), one(1), empty(0);
    four << 1, 2, 3, 4;
    one << 7.5;
    const Eigen::VectorXd r = fixtures::uniform_matrix(50, 1, 3).col(0);
    // Textbook two-pass variance in long double on the random case.
    long double mean = 0, ss = 0;
    for (int i = 0; i < r.size(); ++i) mean += r[i];
    mean /= r.size();
    for (int i = 0; i < r.size(); ++i) ss += (r[i] - mean) * (r[i] - mean);
    // The divisor is n - 1: 1, 2, 3, 4 has mean 2.5 and squared deviations summing to 5, hence
    // 5/3, and the 50 draws divide by 49. One value or none must give 0 rather than 0/0.
    const Case cases[] = {{four, 5.0 / 3.0}, {one, 0.0}, {empty, 0.0}, {r, static_cast<double>(ss / 49)}};
    for (const Case& c : cases) {
        EXPECT_NEAR(computeVariance_fast(c.y), c.want, 1e-14);
        const Eigen::MatrixXd col = c.y;
        EXPECT_NEAR(computeVariance(col), c.want, 1e-14);
    }
}

TEST(LogDet, CholeskyAndLdltAgreeWithDenseDeterminant) {
    const Eigen::MatrixXd V = fixtures::spd_matrix(12, 11);
    const double want = std::log(V.partialPivLu().determinant());
    Eigen::LLT<Eigen::MatrixXd> llt(V);
    Eigen::LDLT<Eigen::MatrixXd> ldlt(V);
    EXPECT_NEAR(logDet_fast(llt), want, 1e-11);
    EXPECT_NEAR(logdet_from_llt(llt), want, 1e-11);
    EXPECT_NEAR(logdet_from_llt_small(llt), want, 1e-11);
    EXPECT_NEAR(logDet_fast(ldlt), want, 1e-11);

    // L_ii = 2 on the 2x2 identity times 4.
    Eigen::LLT<Eigen::MatrixXd> four(4.0 * Eigen::MatrixXd::Identity(2, 2));
    // The determinant is 16, that is twice the sum of two log(2) terms.
    const double w4 = 4.0 * std::log(2.0);
    EXPECT_DOUBLE_EQ(logDet_fast(four), w4);
    EXPECT_DOUBLE_EQ(logdet_from_llt(four), w4);
    EXPECT_DOUBLE_EQ(logdet_from_llt_small(four), w4);
}

TEST(LogDet, NonPositivePivotsAreFlooredOrPassedOn) {
    const double floor_log = std::log(1e-16);
    // LDLT with D holding 2, 0 and 3 (a zero column, so Eigen accepts it), and with a negative pivot.
    Eigen::LDLT<Eigen::MatrixXd> zero(Eigen::Vector3d(2, 0, 3).asDiagonal().toDenseMatrix());
    EXPECT_NEAR(logDet_fast(zero), std::log(2.0) + floor_log + std::log(3.0), 1e-12);
    Eigen::LDLT<Eigen::MatrixXd> neg(Eigen::Vector3d(2, -1, 3).asDiagonal().toDenseMatrix());
    EXPECT_NEAR(logDet_fast(neg), std::log(2.0) + floor_log + std::log(3.0), 1e-12);

    // Cholesky of diag(4, 0) stops at the zero pivot, which stays in the factor.
    Eigen::LLT<Eigen::MatrixXd> llt(Eigen::Vector2d(4, 0).asDiagonal().toDenseMatrix());
    ASSERT_NE(llt.info(), Eigen::Success);
    EXPECT_NEAR(logdet_from_llt_small(llt), 2.0 * (std::log(2.0) + floor_log), 1e-12);
    // Here the zero pivot is not floored, so log(0) comes through as minus infinity.
    EXPECT_EQ(logDet_fast(llt), -std::numeric_limits<double>::infinity());

    // NaN is never floored away.
    Eigen::LDLT<Eigen::MatrixXd> nan(Eigen::Vector2d(std::nan(""), 1).asDiagonal().toDenseMatrix());
    // The order of a floor's arguments matters: std::max(1e-16, d) returns 1e-16 for a NaN d,
    // because the comparison is false.
    EXPECT_TRUE(std::isnan(logDet_fast(nan)));
}

TEST(LogDet, EmptyFactorsGiveZero) {
    const Eigen::MatrixXd empty(0, 0);
    Eigen::LLT<Eigen::MatrixXd> llt(empty);
    Eigen::LDLT<Eigen::MatrixXd> ldlt(empty);
    // The determinant of a 0x0 matrix is 1, so the empty sum of logs must be 0.
    EXPECT_EQ(logDet_fast(llt), 0.0);
    EXPECT_EQ(logdet_from_llt(llt), 0.0);
    EXPECT_EQ(logdet_from_llt_small(llt), 0.0);
    EXPECT_EQ(logDet_fast(ldlt), 0.0);
}

}  // namespace

}  // namespace quennix
