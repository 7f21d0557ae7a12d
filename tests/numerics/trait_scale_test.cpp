// The standardised trait: the least-squares residual of y on X divided by its
// root mean square, identical for y and c y + X g; the conversions back give
// the trait's own fixed effects and REML log-likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "numerics/trait_scale.h"

namespace quennix {
namespace {

struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

Data example(int n) {
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal;
    Data d{Eigen::MatrixXd(n, 3), Eigen::VectorXd(n)};
    for (int i = 0; i < n; ++i) {
        d.X(i, 0) = 1.0;
        d.X(i, 1) = i % 4 == 0 ? 1.0 : 0.0;
        d.X(i, 2) = normal(gen);
        d.y(i) = 3.0 + 2.0 * d.X(i, 1) - d.X(i, 2) + normal(gen);
    }
    return d;
}

// The dense textbook answer: b = (X'X)^-1 X'y and r = y - X b.
void expect_least_squares(const TraitScale& t, const Data& d, double tol) {
    const Eigen::VectorXd b = (d.X.transpose() * d.X).ldlt().solve(d.X.transpose() * d.y);
    const Eigen::VectorXd r = d.y - d.X * b;
    const double rms = std::sqrt(r.squaredNorm() / static_cast<double>(d.y.size() - d.X.cols()));
    EXPECT_NEAR(t.s / rms, 1.0, tol);
    EXPECT_LT((t.b_ols - b).norm(), tol * b.norm());
    EXPECT_LT((t.y - r / rms).norm(), tol * std::sqrt(static_cast<double>(d.y.size())));
    EXPECT_LT((d.X.transpose() * t.y).norm(), tol * std::sqrt(static_cast<double>(d.y.size())));
}

TEST(TraitScale, StandardisedTraitIsTheScaledLeastSquaresResidualInAnyUnits) {
    const Data d = example(60);
    const TraitScale ref = standardise_trait(d.X, d.y);
    expect_least_squares(ref, d, 1e-12);
    const Eigen::SparseMatrix<double> Xs = d.X.sparseView();
    expect_least_squares(standardise_trait(Xs, d.y), d, 1e-12);

    struct Case {
        double c, shift;
    };
    for (const Case& k : {Case{1e-6, 0.0}, Case{1e6, 0.0}, Case{1.0, 1e9}, Case{-3.0, 1e9}, Case{1e300, 0.0}}) {
        Data scaled = d;
        scaled.y = k.c * d.y + Eigen::VectorXd::Constant(d.y.size(), k.shift);
        for (const TraitScale& t : {standardise_trait(scaled.X, scaled.y),
                                    standardise_trait(Eigen::SparseMatrix<double>(scaled.X.sparseView()), scaled.y)}) {
            ASSERT_TRUE(t.y.allFinite()) << k.c;
            // The same standardised trait up to the sign of c, to rounding of
            // the offset (1e9 carries 1e-7 of absolute rounding per record).
            const double sign = k.c < 0 ? -1.0 : 1.0;
            EXPECT_LT((sign * t.y - ref.y).cwiseAbs().maxCoeff(), 1e-6) << k.c << " " << k.shift;
            EXPECT_NEAR(t.s / (std::abs(k.c) * ref.s), 1.0, 1e-6) << k.c;
            // The fixed effects of the standardised fit come back in the trait's units.
            const Eigen::VectorXd b_std = Eigen::Vector3d(0.25, -0.5, 0.125);
            Eigen::VectorXd expected = k.c * ref.beta(b_std);
            expected(0) += k.shift;
            EXPECT_LT((t.beta(sign * b_std) - expected).cwiseAbs().maxCoeff(), 1e-8 * expected.cwiseAbs().maxCoeff())
                << k.c;
        }
    }
}

TEST(TraitScale, LogLikelihoodMovesByTheDegreesOfFreedomTimesLogS) {
    // y ~ N(X b, s^2 I): the REML log-likelihood of y is that of y / s less
    // (n - p) log s; here from the closed form -((n - p) log(2 pi s^2) + |X'X| + r'r / s^2) / 2.
    const Data d = example(40);
    const TraitScale t = standardise_trait(d.X, d.y);
    const double n = 40.0, p = 3.0;
    const Eigen::VectorXd b = (d.X.transpose() * d.X).ldlt().solve(d.X.transpose() * d.y);
    const double rr = (d.y - d.X * b).squaredNorm();
    const double logdet_xx = std::log((d.X.transpose() * d.X).determinant());
    const auto reml = [&](double sigma2, double rss) {
        return -0.5 * ((n - p) * std::log(2.0 * M_PI * sigma2) + logdet_xx + rss / sigma2);
    };
    const double sigma2 = 1.7;  // any variance, in the trait's units
    EXPECT_NEAR(t.logL(reml(sigma2 / (t.s * t.s), rr / (t.s * t.s))), reml(sigma2, rr), 1e-9);
    EXPECT_DOUBLE_EQ(t.variance(2.0), 2.0 * t.s * t.s);
    EXPECT_DOUBLE_EQ(kernel_scale_power_of_two(1.02), 1.0);
    EXPECT_DOUBLE_EQ(kernel_scale_power_of_two(1e-3), std::ldexp(1.0, -10));
    EXPECT_DOUBLE_EQ(kernel_scale_power_of_two(0.0), 1.0);
}

}  // namespace
}  // namespace quennix
