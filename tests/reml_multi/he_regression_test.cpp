/*
 * Checks estimateVarianceByHE against a second, dense computation of the same regression. The
 * fixture supplies two kernels, a design and a response; dense_he fits every pair with a QR solve,
 * and the tests compare its coefficients, standard errors and variance with the estimator's result
 * and log text. Further tests alter one input at a time to reach the special paths: a kernel
 * proportional to the identity, shares above one, overflow, a pair cap below the number of pairs,
 * a single pair, and refused input. The tests share no state, since each builds its own data and
 * log.
 */
#include "reml_multi/he_regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "multi_fixtures.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// Only the sample size and the seed vary between tests. Tests that need coefficients strictly
// inside (0, 1) assert that on the reference first, because another seed could move them out.
Problem problem(int n, std::uint64_t seed) {
    return families_in_pens(n, 6, 200, 7, vec({2, 0.5}), vec({1.0, 0.6, 1.2}), seed);
}

// The regression written out: residuals of a QR fit, Vp, the full pair table,
// and the ridge least squares as the QR solution of [Z; sqrt(ridge) I].
struct DenseHe {
    // Residual variance after the fixed effects; it turns shares back into components, sigma = Vp
    // * b.
    double Vp = 0.0;
    // Entry 0 is the intercept, so kernel k sits at k + 1 in both vectors.
    Eigen::VectorXd b, se;
    double r2 = 0.0;
};

DenseHe dense_he(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    // One coefficient for the intercept plus one for each kernel.
    const Eigen::Index n = y.size(), c = static_cast<Eigen::Index>(kernels.size()) + 1;
    const Eigen::VectorXd r = y - X * X.colPivHouseholderQr().solve(y);
    DenseHe out;
    // Divides by n minus the number of design columns, so a design with another column count
    // changes Vp and with it every sigma.
    out.Vp = r.squaredNorm() / static_cast<double>(n - X.cols());
    // Each unordered pair once and no diagonal: n = 150 gives 150 * 149 / 2 = 11175.
    const Eigen::Index pairs = n * (n - 1) / 2;
    // The c extra rows hold the ridge. Their responses stay zero in w, so they pull each
    // coefficient, the intercept included, towards zero.
    Eigen::MatrixXd Z(pairs + c, c);
    Eigen::VectorXd w = Eigen::VectorXd::Zero(pairs + c);
    Eigen::Index row = 0;
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i + 1; j < n; ++j, ++row) {
            Z(row, 0) = 1.0;
            for (Eigen::Index t = 1; t < c; ++t) Z(row, t) = kernels[static_cast<std::size_t>(t - 1)](i, j);
            // Scaling the cross product by Vp makes the slopes shares of variance, directly
            // comparable with h2.
            w[row] = r[i] * r[j] / out.Vp;
        }
    // The square root is needed because the rows enter squared: Z'Z gains exactly 1e-6 on its
    // diagonal.
    Z.bottomRows(c) = std::sqrt(1e-6) * Eigen::MatrixXd::Identity(c, c);
    out.b = Z.colPivHouseholderQr().solve(w);
    // The ridge rows are cut off here, so s2 and r2 measure the misfit of real pairs only.
    const Eigen::VectorXd e = (w - Z * out.b).head(pairs);
    const double s2 = e.squaredNorm() / static_cast<double>(pairs - c);
    // Taken over all rows, so the ridge is part of the matrix inverted for the standard errors.
    const Eigen::MatrixXd A = Z.transpose() * Z;
    out.se = (s2 * A.inverse()).diagonal().array().sqrt();
    const Eigen::VectorXd wp = w.head(pairs);
    out.r2 = 1.0 - e.squaredNorm() / (wp.array() - wp.mean()).square().sum();
    return out;
}

// Pearson correlation of all entries.
double entry_correlation(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B) {
    // Both means are removed and the diagonal is included, so rescaling a kernel by a positive
    // factor leaves the correlation unchanged.
    const Eigen::ArrayXd a = A.reshaped().array() - A.mean(), b = B.reshaped().array() - B.mean();
    return (a * b).sum() / std::sqrt(a.square().sum() * b.square().sum());
}

// The cap of 1000000 exceeds the 11175 pairs, so nothing is sampled and the results can agree to
// 1e-9.
TEST(HeRegression, AllPairsEqualTheLeastSquaresRegressionWrittenOut) {
    const Problem p = problem(150, 41);
    TempLog t;
    const MultiComponentREMLResult res = estimateVarianceByHE(p.kernels, p.y, {"A", "C"}, t.log, 1000000, &p.X);
    const DenseHe ref = dense_he(p.kernels, p.X, p.y);
    // These preconditions keep the reference clear of the bounds; otherwise clamping would make
    // the comparisons below fail for an unrelated reason.
    ASSERT_GT(ref.b[1], 0.0);
    ASSERT_GT(ref.b[2], 0.0);
    ASSERT_LT(ref.b[1] + ref.b[2], 1.0);
    ASSERT_EQ(res.sigma.size(), 3);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(res.h2[k], ref.b[k + 1], 1e-9) << k;
        EXPECT_NEAR(res.h2_se[k], ref.se[k + 1], 1e-9) << k;
        EXPECT_NEAR(res.sigma[k], ref.Vp * ref.b[k + 1], 1e-9) << k;
        EXPECT_NEAR(res.sigma_se[k], ref.Vp * ref.se[k + 1], 1e-9) << k;
    }
    const double total = ref.b[1] + ref.b[2];
    EXPECT_NEAR(res.total_h2, total, 1e-9);
    // The standard errors are combined as independent: the covariance between the two slopes is
    // not included.
    EXPECT_NEAR(res.total_h2_se, std::hypot(ref.se[1], ref.se[2]), 1e-9);
    EXPECT_EQ(res.e2_se, res.total_h2_se) << "e2 = 1 - total h2";
    EXPECT_NEAR(res.sigma[2], (1.0 - total) * ref.Vp, 1e-9);
    EXPECT_NEAR(res.sigma_se[2], ref.Vp * std::hypot(ref.se[1], ref.se[2]), 1e-9);
    EXPECT_STREQ(known_method_breakdown(res.method).label, "HE");
    EXPECT_TRUE(res.converged);
    EXPECT_EQ(res.iterations, 0);
    EXPECT_TRUE(res.trace.empty());
    EXPECT_FALSE(res.boundary);
    EXPECT_NEAR(res.kernel_pair_corr(0, 1), entry_correlation(p.kernels[0], p.kernels[1]), 1e-12);

    const std::string log = t.text();
    for (const std::string& piece :
         {std::string("🧮 HE (Haseman-Elston) Regression Analysis\n"),
          std::string("Method: HE Regression (non-iterative)\nSamples: 150\nComponents: 2\n\n"
                      "Fixed effects adjusted by OLS residuals (p=2)\nPhenotype variance: ") + number_text(ref.Vp),
          std::string("Total possible pairs: 11175\nUsing pairs: 11175\n✓ Collected 11175 pairs\n"),
          std::string("  Intercept: ") + detail::fixed_text(ref.b[0], 4) + "\n  " + right_aligned("A", 12) + ": " +
              detail::fixed_text(ref.b[1], 4) + "\n  " + right_aligned("C", 12) + ": " +
              detail::fixed_text(ref.b[2], 4) + "\n",
          std::string("  R²: ") + detail::fixed_text(ref.r2, 4) + "\n", std::string("✓ HE regression completed\n")})
        EXPECT_NE(log.find(piece), std::string::npos) << piece << "\n" << log;
}

TEST(HeRegression, IdentityLikeKernelIsExcludedAndSetToTheBoundary) {
    Problem p = problem(90, 51);
    // A multiple of the identity is zero off the diagonal, so its column in the pair regression
    // would be all zero. The factor 2 shows that detection does not depend on scale.
    p.kernels[1] = 2.0 * Eigen::MatrixXd::Identity(90, 90);
    TempLog t;
    // Names shorter than the kernel list: the second kernel is "G2".
    const MultiComponentREMLResult res = estimateVarianceByHE(p.kernels, p.y, {"A"}, t.log, 1000000, &p.X);
    // The reference leaves out the second kernel, so the first must come out as if it had been
    // fitted alone.
    const DenseHe ref = dense_he({p.kernels[0]}, p.X, p.y);
    EXPECT_NEAR(res.h2[0], ref.b[1], 1e-9);
    EXPECT_EQ(res.h2[1], 0.0);
    EXPECT_EQ(res.h2_se[1], 0.0);
    EXPECT_EQ(res.sigma[1], 0.0);
    EXPECT_EQ(res.boundary_flags[1], 1);
    EXPECT_TRUE(res.boundary);
    EXPECT_NEAR(res.kernel_corr_I[1], 1.0, 1e-12);
    ASSERT_FALSE(res.warnings.empty());
    EXPECT_EQ(res.warnings[0],
              "Kernel G2 is highly correlated with residual I (corr=1.000000); excluded from off-diagonal HE and set "
              "to boundary.");
    // The generated name G2 appears in the log and the warning, but the returned names stay as
    // they were passed.
    EXPECT_EQ(res.component_names, std::vector<std::string>{"A"});
    const std::string log = t.text();
    EXPECT_NE(log.find("              G2        1.0000\n"), std::string::npos) << log;
    EXPECT_NE(log.find("⚠️  Kernel G2 is highly correlated"), std::string::npos);

    // Every kernel excluded: no regression, the residual takes all of Vp.
    TempLog t2;
    const MultiComponentREMLResult none =
        estimateVarianceByHE({p.kernels[1]}, p.y, {"I"}, t2.log, 1000000, &p.X);
    EXPECT_EQ(none.h2[0], 0.0);
    // Vp depends on the response and the design alone, so the reference from the other kernel
    // still applies.
    EXPECT_NEAR(none.sigma[1], ref.Vp, 1e-9);
    EXPECT_EQ(none.boundary_flags[0], 1);
    EXPECT_EQ(none.boundary_flags[1], 0);
    EXPECT_NE(t2.text().find("⚠️  No identifiable kernel remains for off-diagonal HE; all genetic HE components set to "
                             "boundary\n\nModel fit:\n  R²: 0.0000\n  Residual SE: 0.0000\n"),
              std::string::npos)
        << t2.text();
}

// The shrunken kernel drives its share above one. With the total held at 1, the residual is (1 -
// 1) * Vp = 0, which must be flagged as a boundary.
TEST(HeRegression, SharesAboveOneAreClampedAndTheResidualIsFlagged) {
    Problem p = problem(90, 61);
    // A kernel scaled down a thousandfold has a coefficient a thousand times larger.
    p.kernels[0] *= 1e-3;
    TempLog t;
    const MultiComponentREMLResult res = estimateVarianceByHE(p.kernels, p.y, {"A", "C"}, t.log, 1000000, &p.X);
    const DenseHe ref = dense_he(p.kernels, p.X, p.y);
    ASSERT_GT(ref.b[1], 1.0);
    EXPECT_EQ(res.h2[0], 1.0);
    EXPECT_NEAR(res.h2_se[0], ref.se[1], 1e-9 * ref.se[1]);  // the SE is not clamped
    EXPECT_EQ(res.total_h2, 1.0);
    EXPECT_EQ(res.sigma[2], 0.0);
    EXPECT_EQ(res.boundary_flags[2], 1);
    EXPECT_TRUE(res.boundary);
    ASSERT_FALSE(res.warnings.empty());
    EXPECT_EQ(res.warnings.back(), "Residual variance is near the lower boundary in HE output.");
}

TEST(HeRegression, NonFiniteCoefficientIsAFailedEstimateNotAHeritabilityOfOne) {
    Problem p = problem(60, 71);
    // An entry near 1 becomes about 1e160, whose square of 1e320 is beyond the double limit of
    // about 1.8e308.
    p.kernels[0] *= 1e160;  // finite entries whose squares overflow
    TempLog t;
    const MultiComponentREMLResult res = estimateVarianceByHE(p.kernels, p.y, {"A", "C"}, t.log, 1000000, &p.X);
    EXPECT_EQ(res.h2[0], 0.0);
    EXPECT_EQ(res.sigma[0], 0.0);
    EXPECT_EQ(res.boundary_flags[0], 1);
    // Searches all warnings, since the position of this one among them is not part of the check.
    bool named = false;
    for (const std::string& w : res.warnings) named = named || w.find("kernel A is not finite") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_TRUE(std::isfinite(res.total_h2));
}

// 240 records give 240 * 239 / 2 = 28680 pairs, above the cap of 20000, so the sampling path is
// taken.
TEST(HeRegression, SamplingDrawsTheCappedNumberOfPairsAndRepeats) {
    const Problem p = problem(240, 81);
    TempLog t1, t2, t3;
    const MultiComponentREMLResult a = estimateVarianceByHE(p.kernels, p.y, {"A", "C"}, t1.log, 20000, &p.X);
    const MultiComponentREMLResult b = estimateVarianceByHE(p.kernels, p.y, {"A", "C"}, t2.log, 20000, &p.X);
    const MultiComponentREMLResult all = estimateVarianceByHE(p.kernels, p.y, {"A", "C"}, t3.log, 1000000, &p.X);
    EXPECT_NE(t1.text().find("Total possible pairs: 28680\nUsing pairs: 20000\n✓ Collected 20000 pairs\n"),
              std::string::npos);
    EXPECT_EQ(a.sigma, b.sigma);  // the same pairs on every call
    EXPECT_EQ(a.h2_se, b.h2_se);
    // Drawn with replacement, a large sample agrees with all pairs within
    // sampling noise (a few of their standard errors), but is not identical.
    EXPECT_NE(a.h2, all.h2);
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(a.h2[k], all.h2[k], 3.0 * all.h2_se[k]) << k;
}

TEST(HeRegression, WithoutFixedEffectsThePhenotypeIsCentredAndOnePairHasNoRSquared) {
    TempLog t;
    const Eigen::MatrixXd K = (Eigen::MatrixXd(3, 3) << 1.0, 0.9, 0.8, 0.9, 1.2, 0.7, 0.8, 0.7, 0.9).finished();
    const Eigen::MatrixXd none(3, 0);
    // One pair of three: a single response has no spread to explain.
    const MultiComponentREMLResult res = estimateVarianceByHE({K}, vec({1.0, 3.0, 5.0}), {"A"}, t.log, 1, &none);
    // r = (-2, 0, 2), Vp = 8 / 2.
    EXPECT_NEAR(res.sigma.sum(), 4.0, 1e-12);
    const std::string log = t.text();
    EXPECT_EQ(log.find("Fixed effects adjusted"), std::string::npos);
    EXPECT_NE(log.find("Phenotype variance: 4\nComputing"), std::string::npos) << log;
    EXPECT_NE(log.find("✓ Collected 1 pairs\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  R²: NA\n"), std::string::npos) << log;
}

// Each case breaks one input, and the exact message shows which check refused it.
TEST(HeRegression, InvalidInputIsRefusedWithAClearMessage) {
    const Problem p = problem(30, 91);
    const Eigen::MatrixXd short_X = p.X.topRows(29);
    Eigen::VectorXd y_nan = p.y;
    y_nan[3] = std::numeric_limits<double>::quiet_NaN();
    // A constant lies in the span of the design's intercept, so the adjustment leaves no variance.
    const Eigen::VectorXd constant = Eigen::VectorXd::Constant(30, 4.0);
    struct Case {
        std::vector<Eigen::MatrixXd> kernels;
        Eigen::VectorXd y;
        // Not owned: it points at p.X or short_X, which must outlive the case list.
        const Eigen::MatrixXd* X;
        int max_pairs;
        std::string message;
    };
    const std::vector<Case> cases = {
        {p.kernels, constant, &p.X, 100,
         "HE regression: phenotypic variance is not positive after fixed-effect adjustment"},
        {p.kernels, p.y, &short_X, 100, "HE regression: the fixed-effect design has 29 rows for 30 records"},
        {{p.kernels[0].topLeftCorner(29, 29)}, p.y, &p.X, 100, "HE regression: kernel A is 29x29 for 30 records"},
        {p.kernels, y_nan, &p.X, 100, "HE regression: the response holds values that are not finite"},
        {p.kernels, p.y, &p.X, 0, "HE regression: the pair cap must be at least 1 (got 0)"},
    };
    for (const Case& c : cases) {
        TempLog t;
        try {
            estimateVarianceByHE(c.kernels, c.y, {"A", "C"}, t.log, c.max_pairs, c.X);
            // Reached only if the call returns normally; an exception not derived from
            // std::runtime_error escapes the handler and fails the test.
            ADD_FAILURE() << "no error for: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace

}  // namespace quennix
