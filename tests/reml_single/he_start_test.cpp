// Haseman-Elston start values and the dense V builder.
#include "reml_single/he_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "reml_single/dense_v.h"
#include "reml_single/quiet_log.h"
#include "reml_single/reml_fixture.h"

namespace quennix {

namespace {

using remltest::QuietLog;

// The regression over all pairs below the diagonal, written as one least-squares
// fit over the vectors of pairs: the residual cross-products against K_jk,
// centred with the mean square of the residuals.
HE_result reference_all_pairs(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    // Residuals come from a rank-revealing QR, so the reference shares no normal equations with a
    // solver that uses them.
    const Eigen::Index n = y.size();
    const Eigen::VectorXd r = y - X * X.colPivHouseholderQr().solve(y);
    const double u = r.squaredNorm() / n;
    std::vector<double> k, rr;
    // Each pair is taken once, from the strict lower triangle: 70 records give 70 * 69 / 2 = 2415
    // pairs. The diagonal stays out because r_j^2 also contains the residual variance.
    for (Eigen::Index c = 0; c < n; ++c)
        for (Eigen::Index j = c + 1; j < n; ++j) k.push_back(K(j, c)), rr.push_back(r(j) * r(c));
    const Eigen::Map<Eigen::VectorXd> kv(k.data(), k.size()), rrv(rr.data(), rr.size());
    const double m = static_cast<double>(k.size());
    const double mean_k = kv.mean(), var_k = kv.squaredNorm() / m - mean_k * mean_k;
    // An ordinary slope would subtract mean_k times the mean of the cross-products; here u takes
    // that place, so the two differ whenever those means do.
    const double slope = (kv.dot(rrv) / m - u * mean_k) / var_k;
    // The residual variance is what remains of u after the genetic part at the mean diagonal. The
    // h2 field is left at 0, and the caller works it out from the two variances.
    return {slope, u - slope * K.diagonal().mean(), 0.0};
}

TEST(HeRegression, AllPairsUpTo3000RecordsEqualTheLeastSquaresSlope) {
    for (std::uint64_t seed : {21, 22, 23}) {
        const remltest::RemlData d = remltest::simulate(70, 3, 1.0, 1.0, seed);
        const HE_result want = reference_all_pairs(d.K, d.X, d.y);
        const HE_result got = HE_regression_fast_impl(d.K, d.X, d.y);
        const HE_result got_f = HE_regression_fast_impl(Eigen::MatrixXf(d.K.cast<float>()), d.X, d.y);
        const double h2 = want.sigma_a2 / (want.sigma_a2 + want.sigma_e2);
        // Outside these limits the tested function replaces the raw regression values, so they can
        // no longer equal the reference.
        if (want.sigma_a2 <= 0.0 || want.sigma_e2 <= 0.0 || h2 < 0.01 || h2 > 0.95) continue;  // clamped cases below
        EXPECT_NEAR(got.sigma_a2, want.sigma_a2, 1e-10 * std::abs(want.sigma_a2)) << seed;
        EXPECT_NEAR(got.sigma_e2, want.sigma_e2, 1e-10 * std::abs(want.sigma_e2)) << seed;
        EXPECT_NEAR(got.h2, h2, 1e-10) << seed;
        // Rounding K to float already changes the input, so only about five digits can agree.
        EXPECT_NEAR(got_f.sigma_a2, want.sigma_a2, 1e-5 * std::abs(want.sigma_a2)) << seed;
    }
}

TEST(HeRegression, ClampsAndFallbacks) {
    const remltest::RemlData d = remltest::simulate(40, 2, 1.0, 1.0, 24);
    // Residual cross-products that fall as the relationship rises: a negative
    // slope ends at the 0.1 / 0.9 split of the total.
    Eigen::VectorXd y = d.X.col(0);
    // The first design column is part of y and is fitted again below, so the residuals come from
    // the alternating -1 and +1 alone. Pairs of equal parity then tend to have positive products
    // and mixed pairs negative ones, while K gives them -0.2 and 0.3.
    for (Eigen::Index i = 0; i < y.size(); ++i) y(i) += (i % 2 ? 1.0 : -1.0);
    Eigen::MatrixXd K = Eigen::MatrixXd::Identity(40, 40);
    for (Eigen::Index i = 0; i < 40; ++i)
        for (Eigen::Index j = 0; j < 40; ++j)
            if (i != j) K(i, j) = (i % 2 == j % 2) ? -0.2 : 0.3;
    const HE_result negative = HE_regression_fast_impl(K, d.X.leftCols(1), y);
    EXPECT_DOUBLE_EQ(negative.h2, 0.1);
    EXPECT_NEAR(negative.sigma_a2 / (negative.sigma_a2 + negative.sigma_e2), 0.1, 1e-12);
    // Weak relationships that follow the cross-products: h2 above 0.95 becomes 0.5 / 0.5.
    Eigen::MatrixXd K_high = -0.1 * K;
    // Scaling by -0.1 turns the relationships into 0.02 for equal parity and -0.03 for mixed, now
    // in step with the products, but also makes the diagonal -0.1, so it is set back to 1. With
    // residuals of exactly +-1 the slope would be about 49 against a mean square of 1, far past
    // the 0.95 limit.
    K_high.diagonal().setOnes();
    const HE_result high = HE_regression_fast_impl(K_high, d.X.leftCols(1), y);
    EXPECT_DOUBLE_EQ(high.h2, 0.5);
    EXPECT_DOUBLE_EQ(high.sigma_a2, high.sigma_e2);

    QuietLog q;
    // y explained exactly by X: the regression gives zeros, the start falls back
    // to 0.3 / 0.7 of var(y).
    Eigen::MatrixXd X_int(40, 2);
    for (Eigen::Index i = 0; i < 40; ++i) X_int(i, 0) = 1.0, X_int(i, 1) = static_cast<double>(i % 2);
    const Eigen::VectorXd explained = X_int * Eigen::Vector2d(3.0, 2.0);
    // The fallback needs residuals of exactly zero. The response holds only the small integers 3
    // and 5, and this confirms that the solve leaves no rounding behind.
    ASSERT_EQ((explained - X_int * (X_int.transpose() * X_int).ldlt().solve(X_int.transpose() * explained)).norm(), 0.0);
    const HE_result fallback = compute_single_reml_he_initial(d.K, X_int, explained, q.log(), "Direct", true);
    // Sample variance with divisor n - 1 = 39: the values 3 and 5 lie 1 from their mean, so it is
    // 40 / 39 = 1.025641 and the start is about 0.307692 and 0.717949.
    const double var_y = (explained.array() - explained.mean()).square().sum() / 39.0;
    EXPECT_NEAR(fallback.sigma_a2, 0.3 * var_y, 1e-12 * var_y);
    EXPECT_NEAR(fallback.sigma_e2, 0.7 * var_y, 1e-12 * var_y);
    EXPECT_NEAR(fallback.h2, 0.3, 1e-12);
    // A constant y: the floor 1e-12 for both.
    const HE_result constant =
        compute_single_reml_he_initial(d.K, d.X, Eigen::VectorXd::Constant(40, 2.0), q.log(), "Eigen", true);
    // With var(y) = 0 both shares are 0 and rise to the floor, so h2 is 1e-12 / 2e-12 = 0.5 and
    // not the usual 0.3.
    EXPECT_EQ(constant.sigma_a2, 1e-12);
    EXPECT_EQ(constant.sigma_e2, 1e-12);
    EXPECT_EQ(constant.h2, 0.5);
    const HE_result usual = compute_single_reml_he_initial(d.K, d.X, d.y, q.log(), "Low-rank", true);
    const HE_result plain = HE_regression_fast_impl(d.K, d.X, d.y);
    // When the regression is usable, its values pass through unchanged, hence the exact
    // comparison.
    EXPECT_EQ(usual.sigma_a2, plain.sigma_a2);
    EXPECT_EQ(usual.sigma_e2, plain.sigma_e2);
    const std::string text = q.text();
    EXPECT_NE(text.find("📊 Direct fallback initial values: sigma_a2=" + detail::fixed_text(fallback.sigma_a2, 6)),
              std::string::npos)
        << text;
    // The floor value of 1e-12 prints as 0.000000 with six decimals, although the returned
    // variances are not zero.
    EXPECT_NE(text.find("📊 Eigen fallback initial values: sigma_a2=0.000000, sigma_e2=0.000000, h2=0.500000\n"),
              std::string::npos);
    EXPECT_NE(text.find("📊 Low-rank HE initial values: sigma_a2="), std::string::npos);
}

// Past 3000 records a fixed stride takes 1,000,000 pairs and stops in row 2827
// at n = 3001: a value the walk must not reach is poisoned, one it must reach is
// the test.
TEST(HeRegression, StridedWalkStopsAfterAMillionPairs) {
    // One record past the limit for using all pairs; 3001 records have 4,501,500 pairs, well over
    // the million that are taken.
    const Eigen::Index n = 3001;
    Eigen::MatrixXf K = Eigen::MatrixXf::Identity(n, n);
    // Only the lower triangle is filled, with values from 0 to 0.10 that vary along rows and
    // columns, such as 0.07 at (1, 0). The regression needs this spread, as it divides by the
    // variance of the relationships.
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = j + 1; i < n; ++i) K(i, j) = 0.01f * static_cast<float>((i * 7 + j * 3) % 11);
    Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = std::sin(0.37 * i) + 0.1 * (i % 5);

    const HE_result clean = HE_regression_fast_impl(K, X, y);
    Eigen::MatrixXf beyond = K;
    // Spoils each pair in rows 2828 to 3000 but leaves the diagonal alone, which enters the
    // estimate through its mean. A single pair read from these rows would change the result, so
    // equality is exact.
    for (Eigen::Index i = 2828; i < n; ++i) beyond.row(i).head(i).setConstant(1e6f);
    EXPECT_EQ(HE_regression_fast_impl(beyond, X, y).sigma_a2, clean.sigma_a2);

    Eigen::MatrixXf reached = K;
    // The counterpart: one changed entry at the start of row 2827 must show, so a walk that ends
    // too early fails here.
    reached(2827, 0) = 1e6f;
    EXPECT_NE(HE_regression_fast_impl(reached, X, y).sigma_a2, clean.sigma_a2);
}

TEST(HeRegression, RefusesMismatchedSizes) {
    const remltest::RemlData d = remltest::simulate(10, 2, 1.0, 1.0, 25);
    QuietLog q;
    EXPECT_THROW(HE_regression_fast_impl(Eigen::MatrixXd(d.K.topLeftCorner(9, 9)), d.X, d.y), std::runtime_error);
    EXPECT_THROW(compute_single_reml_he_initial(d.K, Eigen::MatrixXd(d.X.topRows(9)), d.y, q.log(), "Direct", true),
                 std::runtime_error);
    // The sizes agree in this call, but 2 records with 2 columns leave 2 - 2 = 0 residual degrees
    // of freedom.
    EXPECT_THROW(HE_regression_fast_impl(Eigen::MatrixXd(d.K.topLeftCorner(2, 2)), Eigen::MatrixXd(d.X.topRows(2)),
                                         Eigen::VectorXd(d.y.head(2))),
                 std::runtime_error);
}

TEST(DenseV, WidenedElementsTimesSigmaA2PlusSigmaE2OnTheDiagonal) {
    // A matrix that is not square shows that the builder works element by element and adds
    // sigma_e2 only where row and column are equal.
    Eigen::MatrixXf K(2, 3);
    K << 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f;
    const Eigen::MatrixXd V = dense_kernel_make_V_double(K, 3.0, 0.5);
    ASSERT_EQ(V.rows(), 2);
    ASSERT_EQ(V.cols(), 3);
    EXPECT_EQ(V(0, 0), static_cast<double>(0.1f) * 3.0 + 0.5);
    // 0.1f widened to double is not the double 0.1, so this tells a widened element from a decimal
    // one. 0.5f is exact and could not show it.
    EXPECT_NE(V(0, 0), 0.1 * 3.0 + 0.5);
    EXPECT_EQ(V(1, 1), static_cast<double>(0.5f) * 3.0 + 0.5);
    EXPECT_EQ(V(0, 2), static_cast<double>(0.3f) * 3.0);
    const Eigen::MatrixXd Kd = Eigen::MatrixXd::Random(300, 300);
    // With sigma_a2 = 0 nothing of K may remain, whatever its sign, and the diagonal is sigma_e2
    // alone.
    EXPECT_EQ(dense_kernel_make_V_double(Kd, 0.0, 2.0), 2.0 * Eigen::MatrixXd::Identity(300, 300));
    Eigen::MatrixXd reused(300, 300);
    // The address is kept to show that filling reuses the caller's memory, so a matrix of the
    // right size can serve again without a new allocation.
    const double* storage = reused.data();
    dense_kernel_fill_V_double(Kd, 1.5, 0.25, reused);
    EXPECT_EQ(reused.data(), storage);
    // Kd is random and not symmetric, so a fill that swapped rows and columns would fail here.
    EXPECT_EQ(reused, Eigen::MatrixXd(1.5 * Kd + 0.25 * Eigen::MatrixXd::Identity(300, 300)));
}

}  // namespace

}  // namespace quennix
