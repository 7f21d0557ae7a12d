#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "report/fixed_effects.h"
#include "core/run_log.h"
#include "test_util.h"

namespace quennix {

namespace {

// Six records: V = 2 K + 3 I in the data's units, with K a relationship-like matrix.
struct GlsCase {
    Eigen::MatrixXd V, X;
    Eigen::VectorXd y;
    GlsCase() {
        Eigen::MatrixXd L(6, 6);
        L << 1.0, 0, 0, 0, 0, 0,  //
            0.5, 0.9, 0, 0, 0, 0,  //
            0.5, 0.25, 0.8, 0, 0, 0,  //
            0, 0.3, 0.1, 1.0, 0, 0,  //
            0.2, 0, 0.4, 0.3, 0.7, 0,  //
            0, 0.1, 0, 0.5, 0.2, 0.9;
        V = 2.0 * L * L.transpose() + 3.0 * Eigen::MatrixXd::Identity(6, 6);
        X.resize(6, 3);
        X << 1, 0.2, 0,  //
            1, -1.1, 1,  //
            1, 0.7, 0,  //
            1, 1.9, 1,  //
            1, -0.4, 0,  //
            1, 0.0, 1;
        y.resize(6);
        y << 10.2, 8.1, 11.5, 13.0, 9.4, 10.9;
    }
};

TEST(DenseGls, MatchesTextbookFormula) {
    const GlsCase c;
    // Textbook GLS with explicit inverses (by LU, not the fit's LDLT).
    const Eigen::MatrixXd v_inverse = c.V.partialPivLu().inverse();
    const Eigen::MatrixXd covariance = (c.X.transpose() * v_inverse * c.X).partialPivLu().inverse();
    const Eigen::VectorXd beta = covariance * c.X.transpose() * v_inverse * c.y;

    for (double sigma_e2 : {3.0, 1.0, 250.0}) {
        const Result fit = fit_dense_gls_fixed_effects(c.V, c.X, c.y, sigma_e2);
        ASSERT_EQ(fit.beta.rows(), 3);
        ASSERT_EQ(fit.beta.cols(), 1);
        EXPECT_LT((fit.beta.col(0) - beta).cwiseAbs().maxCoeff(), 1e-12 * beta.cwiseAbs().maxCoeff());
        EXPECT_LT((fit.beta_cov - covariance).cwiseAbs().maxCoeff(), 1e-12 * covariance.cwiseAbs().maxCoeff());
        // V is in data units: the SEs are those of the estimator whatever residual
        // variance is passed; it is only kept for the ANOVA.
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(fit.se_beta(j), std::sqrt(covariance(j, j)), 1e-12) << j;
        EXPECT_EQ(fit.sigma_e2, sigma_e2);
        EXPECT_EQ(fit.random_effects.size(), 0);
    }
    // A response held as an n x 1 matrix gives the same fit.
    const Eigen::MatrixXd y_matrix = c.y;
    EXPECT_EQ(fit_dense_gls_fixed_effects(c.V, c.X, y_matrix, 3.0).beta,
              fit_dense_gls_fixed_effects(c.V, c.X, c.y, 3.0).beta);
}

TEST(DenseGls, BetaFileCarriesTheEstimatorStandardErrors) {
    const GlsCase c;
    const Eigen::MatrixXd v_inverse = c.V.partialPivLu().inverse();
    const Eigen::MatrixXd covariance = (c.X.transpose() * v_inverse * c.X).partialPivLu().inverse();
    const Eigen::VectorXd beta = covariance * c.X.transpose() * v_inverse * c.y;

    testutil::TempDir dir;
    std::ostringstream console;
    std::streambuf* old = std::cout.rdbuf(console.rdbuf());
    {
        Logger log(dir.file("R.log"));
        printFixedEffectsAndANOVA(log, fit_dense_gls_fixed_effects(c.V, c.X, c.y, 3.0), {"mu", "QCovar_2", "Sex_M"},
                                  c.X, c.y, dir.file("R"));
    }
    std::cout.rdbuf(old);
    const auto lines = testutil::read_lines(dir.file("R.beta"));
    ASSERT_EQ(lines.size(), 4u);
    const char* labels[] = {"mu", "QCovar_2", "Sex_M"};
    for (int j = 0; j < 3; ++j) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "%s\t%.6f\t%.6f", labels[j], beta(j), std::sqrt(covariance(j, j)));
        EXPECT_EQ(lines[static_cast<std::size_t>(j) + 1], expected);
    }
}

std::string gls_error(const Eigen::MatrixXd& V, const Eigen::MatrixXd& X, const Eigen::MatrixXd& y) {
    try {
        fit_dense_gls_fixed_effects(V, X, y, 1.0);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(DenseGls, ErrorMessages) {
    const GlsCase c;
    const std::string square = "fit_dense_gls_fixed_effects: V must be square";
    const std::string mismatch = "fit_dense_gls_fixed_effects: dimension mismatch among V, X and y";
    EXPECT_EQ(gls_error(Eigen::MatrixXd::Identity(3, 4), Eigen::MatrixXd::Ones(3, 1), Eigen::VectorXd::Ones(3)),
              square);
    EXPECT_EQ(gls_error(c.V, c.X.topRows(5), c.y), mismatch);
    EXPECT_EQ(gls_error(c.V, c.X, c.y.head(5)), mismatch);
    EXPECT_EQ(gls_error(c.V, c.X, Eigen::MatrixXd::Ones(6, 2)), mismatch);

    // A missing value that slipped through would otherwise give NaN estimates silently.
    Eigen::VectorXd y_nan = c.y;
    y_nan(2) = std::numeric_limits<double>::quiet_NaN();
    Eigen::MatrixXd X_inf = c.X;
    X_inf(1, 1) = std::numeric_limits<double>::infinity();
    const std::string finite = "fit_dense_gls_fixed_effects: V, X and y must be finite";
    EXPECT_EQ(gls_error(c.V, c.X, y_nan), finite);
    EXPECT_EQ(gls_error(c.V, X_inf, c.y), finite);

    // M0 = [[1,1,1],[1,1,0],[1,0,1]] scaled by 1e20: the pivoted LDLT meets a zero pivot
    // above a non-zero entry, and every jitter up to 0.1 is lost against 1e20.
    Eigen::Matrix3d M0;
    M0 << 1, 1, 1, 1, 1, 0, 1, 0, 1;
    EXPECT_EQ(gls_error(1e20 * M0, Eigen::MatrixXd::Ones(3, 1), Eigen::VectorXd::Ones(3)),
              "fit_dense_gls_fixed_effects: V factorization failed");

    // With V = diag(1, 1, -1) (an LDLT handles it) this X gives X'V^-1 X = 1e20 M0 exactly.
    Eigen::Matrix3d X;
    X << 1, 1, 1, 0, 1, -0.5, 0, 1, 0.5;
    X *= 1e10;
    const Eigen::Vector3d signs(1.0, 1.0, -1.0);
    ASSERT_EQ(X.transpose() * signs.asDiagonal() * X, 1e20 * M0);
    EXPECT_EQ(gls_error(signs.asDiagonal().toDenseMatrix(), X, Eigen::VectorXd::Ones(3)),
              "fit_dense_gls_fixed_effects: XtVinvX factorization failed");
}

}  // namespace

}  // namespace quennix
