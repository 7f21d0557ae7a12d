/*
 * Checks centered_frobenius_corr against a plain Pearson correlation of the paired matrix entries,
 * then against known results of 1 and -1, and last on inputs that have no correlation and must
 * give NaN.
 */
#include "numerics/frobenius.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dense_fixtures.h"

namespace quennix {

namespace {

// Pearson correlation of the flattened entries by the one-pass sums formula, in long double.
double pearson(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    long double n = A.size(), sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    // A and B need the same shape, since one index walks the storage of both.
    for (Eigen::Index i = 0; i < A.size(); ++i) {
        const long double a = A.data()[i], b = B.data()[i];
        sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
    }
    // Numerator and denominator both carry a factor n squared, which cancels; n is 49 for 7 x 7
    // input. A constant matrix would make the denominator vanish.
    return static_cast<double>((n * sab - sa * sb) / std::sqrt((n * saa - sa * sa) * (n * sbb - sb * sb)));
}

TEST(CenteredFrobeniusCorr, AgreesWithPearsonAndItsInvariances) {
    const Eigen::MatrixXd A = fixtures::spd_matrix(7, 91);
    const Eigen::MatrixXd B = fixtures::spd_matrix(7, 92);
    EXPECT_NEAR(centered_frobenius_corr(A, B), pearson(A, B), 1e-12);
    EXPECT_NEAR(centered_frobenius_corr(A, A), 1.0, 1e-14);
    EXPECT_NEAR(centered_frobenius_corr(A, -A), -1.0, 1e-14);
    // Centering removes the added 3 and normalising removes the positive factor 2, so the
    // correlation stays 1.
    const Eigen::MatrixXd shifted = (2.0 * A).array() + 3.0;
    EXPECT_NEAR(centered_frobenius_corr(A, shifted), 1.0, 1e-14);
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(7, 7);
    const double r = centered_frobenius_corr(A, I);
    EXPECT_NEAR(r, pearson(A, I), 1e-12);
    EXPECT_LE(std::abs(r), 1.0);
}

TEST(CenteredFrobeniusCorr, DegenerateInputsGiveNaN) {
    const Eigen::MatrixXd A = fixtures::uniform_matrix(3, 3, 93);
    Eigen::MatrixXd withnan = A;
    withnan(1, 2) = std::nan("");
    // 0.4 summed nine times and divided by 9 is not exactly 0.4: constancy must still give NaN.
    EXPECT_TRUE(std::isnan(centered_frobenius_corr(A, Eigen::MatrixXd::Constant(3, 3, 0.4))));
    EXPECT_TRUE(std::isnan(centered_frobenius_corr(Eigen::MatrixXd::Constant(3, 3, 0.1), A)));
    // A shape mismatch, empty input and a single NaN entry are also answered with NaN.
    EXPECT_TRUE(std::isnan(centered_frobenius_corr(A, Eigen::MatrixXd::Zero(3, 4))));
    EXPECT_TRUE(std::isnan(centered_frobenius_corr(Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0))));
    EXPECT_TRUE(std::isnan(centered_frobenius_corr(A, withnan)));
}

}  // namespace

}  // namespace quennix
