// The Direct method against an independent REML optimiser and the textbook
// likelihood, its metamorphic invariances, its iteration rules and its refusals.
#include "reml_single/reml_direct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <regex>

#include "core/errors.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/quiet_log.h"
#include "reml_single/reml_fixture.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using remltest::QuietLog;
using remltest::RemlData;

// K rounded to float once, so the float and double instances see the same matrix.
RemlData float_exact(RemlData d) {
    d.K = d.K.cast<float>().cast<double>();
    return d;
}

struct Fit {
    double h2;
    DenseSingleVarianceRecord record;
    std::string log;
};

// Runs the direct method with its messages captured. K is passed apart from d.K, so one data set
// can be fitted with a float or a double matrix; only X and y are read from d.
template <typename KMatrix>
Fit fit(const KMatrix& K, const RemlData& d, int max_iter, StepMethod step) {
    QuietLog q;
    Fit f;
    f.record = Tolvary_direct(q.log(), K, d.X, d.y, max_iter, step);
    f.h2 = f.record.h2;
    f.log = q.text();
    return f;
}

// The bound scales with the wanted value: want 0.6 with tol 1e-4 allows a gap of 6e-5. A NaN in
// got fails, because a comparison with NaN is false, and a want of 0 would accept exact equality
// only.
void expect_relative(double got, double want, double tol, const std::string& what) {
    EXPECT_LE(std::abs(got - want), tol * std::abs(want)) << what << ": " << got << " vs " << want;
}

TEST(DirectReml, EstimatesEqualAnIndependentRemlOptimum) {
    struct Case {
        int n, p;
        double sigma_a2, sigma_e2;
        std::uint64_t seed;
    };
    // These variances set the scale and the heritability (0.6, about 0.29 and 0.75) of the
    // simulated data but are not the target. A sample's optimum differs from them, so the
    // estimates are held against the optimum found on the same data.
    const Case cases[] = {{120, 2, 0.6, 0.4, 1}, {80, 3, 2.0, 5.0, 2}, {150, 1, 30.0, 10.0, 3}};
    for (const auto& c : cases) {
        const RemlData d = float_exact(remltest::simulate(c.n, c.p, c.sigma_a2, c.sigma_e2, c.seed));
        const reference::RemlOptimum best = reference::profile_reml_optimum(d.K, d.X, d.y);
        const Eigen::MatrixXf Kf = d.K.cast<float>();
        for (StepMethod step : {STEP_DEFAULT, STEP_DOGLEG}) {
            for (bool single : {false, true}) {
                const Fit f = single ? fit(Kf, d, 30, step) : fit(d.K, d, 30, step);
                const std::string what = "n=" + std::to_string(c.n) + " step=" + std::to_string(step) +
                                         (single ? " float" : " double");
                ASSERT_TRUE(f.record.converged) << what << "\n" << f.log;
                ASSERT_TRUE(f.record.valid) << what;
                expect_relative(f.record.sigma_a2, best.sigma_a2, 1e-4, what + " sigma_a2");
                expect_relative(f.record.sigma_e2, best.sigma_e2, 1e-4, what + " sigma_e2");
                expect_relative(f.h2, best.h2, 1e-4, what + " h2");
                EXPECT_DOUBLE_EQ(f.record.h2, f.h2);
                EXPECT_GT(f.record.se_sigma_a2, 0.0);
                EXPECT_GT(f.record.se_h2, 0.0);
            }
        }
    }
}

// The standard errors are those of the inverse AI matrix, which at the optimum is
// close to the inverse of the observed information: compare with a dense
// finite-difference Hessian of the textbook likelihood.
TEST(DirectReml, StandardErrorsMatchTheCurvatureOfTheLikelihood) {
    const RemlData d = remltest::simulate(150, 2, 1.0, 1.0, 4);
    const Fit f = fit(d.K, d, 30, STEP_DEFAULT);
    ASSERT_TRUE(f.record.converged);
    const double a = f.record.sigma_a2, e = f.record.sigma_e2, ha = 1e-3 * a, he = 1e-3 * e;
    const auto L = [&](double x, double z) { return reference::dense_reml(d.K, d.X, d.y, x, z).logL; };
    Eigen::Matrix2d H;
    // The diagonal uses central second differences. The mixed term combines the four corners (a ±
    // ha, e ± he), and its 4 comes from the two spans of 2ha and 2he.
    H(0, 0) = (L(a + ha, e) - 2 * L(a, e) + L(a - ha, e)) / (ha * ha);
    H(1, 1) = (L(a, e + he) - 2 * L(a, e) + L(a, e - he)) / (he * he);
    H(0, 1) = H(1, 0) = (L(a + ha, e + he) - L(a + ha, e - he) - L(a - ha, e + he) + L(a - ha, e - he)) / (4 * ha * he);
    // At the maximum the negative Hessian is the observed information, and its inverse
    // approximates the covariance of the two estimates. The 10% bound below leaves room for the
    // average information differing from the observed one.
    const Eigen::Matrix2d cov = (-H).inverse();
    expect_relative(f.record.se_sigma_a2, std::sqrt(cov(0, 0)), 0.1, "SE sigma_a2");
    expect_relative(f.record.se_sigma_e2, std::sqrt(cov(1, 1)), 0.1, "SE sigma_e2");
}

TEST(DirectReml, LogLikelihoodAtAPointIsTheTextbookFormula) {
    const RemlData d = remltest::simulate(60, 2, 1.5, 0.5, 5);
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    // Widening the float matrix gives the reference the same entries as the float call. With d.K
    // instead, the rounding of K would enter the 1e-7 comparison.
    const Eigen::MatrixXd Kr = Kf.cast<double>();
    // Nothing is fitted here, so the points need not be near the optimum: the simulated pair, one
    // that is nearly all residual, and one with sigma_a2 200 times sigma_e2. The bound is
    // absolute, so both sides must agree on constant terms too.
    for (const auto& [a, e] : {std::pair<double, double>{1.5, 0.5}, {0.01, 3.0}, {4.0, 0.02}}) {
        double got = 0.0, got_f = 0.0;
        ASSERT_TRUE(direct_reml_loglik(d.K, d.X, d.y, a, e, got));
        ASSERT_TRUE(direct_reml_loglik(Kf, d.X, d.y, a, e, got_f));
        EXPECT_NEAR(got, reference::dense_reml(d.K, d.X, d.y, a, e).logL, 1e-7);
        EXPECT_NEAR(got_f, reference::dense_reml(Kr, d.X, d.y, a, e).logL, 1e-7);
    }
    double unused = 0.0;
    EXPECT_FALSE(direct_reml_loglik(d.K, d.X, d.y, 0.0, 1.0, unused));
    EXPECT_FALSE(direct_reml_loglik(d.K, d.X, d.y, 1.0, -1.0, unused));
    EXPECT_FALSE(direct_reml_loglik(d.K, d.X, d.y, std::nan(""), 1.0, unused));
}

// Cheap checks that catch real faults: the estimates follow the data's scale, and
// neither the fixed effects nor the order of the records matter.
TEST(DirectReml, MetamorphicInvariances) {
    const RemlData d = remltest::simulate(100, 2, 0.8, 0.6, 6);
    const Fit base = fit(d.K, d, 30, STEP_DEFAULT);
    ASSERT_TRUE(base.record.converged);

    RemlData scaled = d;
    const double c = 7.5;
    // Multiplying y by 7.5 multiplies both variances by 7.5 squared, 56.25, so an estimate of 0.8
    // would become 45.
    scaled.y *= c;
    const Fit fs = fit(scaled.K, scaled, 30, STEP_DEFAULT);
    expect_relative(fs.record.sigma_a2, c * c * base.record.sigma_a2, 1e-4, "scaled sigma_a2");
    expect_relative(fs.record.sigma_e2, c * c * base.record.sigma_e2, 1e-4, "scaled sigma_e2");

    RemlData shifted = d;
    // The shift lies in the column space of X: 40 on the intercept, -3 on the covariate. REML sees
    // y only through P, and PX = 0, so the variances must not move.
    shifted.y += d.X * Eigen::Vector2d(40.0, -3.0);
    const Fit fx = fit(shifted.K, shifted, 30, STEP_DEFAULT);
    expect_relative(fx.record.sigma_a2, base.record.sigma_a2, 1e-4, "shifted sigma_a2");
    expect_relative(fx.record.sigma_e2, base.record.sigma_e2, 1e-4, "shifted sigma_e2");

    std::vector<int> order(d.y.size());
    std::iota(order.begin(), order.end(), 0);
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 17, order.end());
    const Eigen::PermutationMatrix<Eigen::Dynamic> perm(Eigen::Map<Eigen::VectorXi>(order.data(), order.size()));
    RemlData permuted = d;
    permuted.y = perm * d.y;
    permuted.X = perm * d.X;
    // Rows and columns of K must both move with the records, hence the permutation on each side;
    // otherwise relationships would be tied to the wrong records.
    permuted.K = perm * d.K * perm.transpose();
    const Fit fp = fit(permuted.K, permuted, 30, STEP_DEFAULT);
    expect_relative(fp.record.sigma_a2, base.record.sigma_a2, 1e-6, "permuted sigma_a2");
    expect_relative(fp.record.sigma_e2, base.record.sigma_e2, 1e-6, "permuted sigma_e2");
}

// Keeps the log lines that match the row pattern from end to end, so headings and messages drop
// out. The fifth column is either inf or of the form 1.23e-04. A minus sign in the third or fourth
// column also drops the row, which lowers the counts tested below.
std::vector<std::string> table_rows(const std::string& log) {
    static const std::regex row(R"(^ {0,9}\d+ +-?\d+\.\d{4} +\d+\.\d{4} +\d+\.\d{4} +(inf|\d\.\d\de[-+]\d\d) +\d+\.\d{3}$)");
    std::vector<std::string> rows;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, row)) rows.push_back(line);
    return rows;
}

TEST(DirectReml, IterationRulesAndTheLog) {
    const RemlData d = remltest::simulate(90, 2, 1.0, 1.0, 7);
    // max_iter 0 still runs three iterations; the first row shows "inf".
    const Fit short_run = fit(d.K, d, 0, STEP_DEFAULT);
    const auto rows = table_rows(short_run.log);
    ASSERT_GE(rows.size(), 1u) << short_run.log;
    EXPECT_LE(rows.size(), 3u);
    EXPECT_NE(rows[0].find("  inf  "), std::string::npos) << rows[0];
    // Convergence at the third iteration is allowed, so the limit checks apply only when it did
    // not happen. The record is then still valid but has NaN standard errors, so valid alone does
    // not mean that they can be used.
    if (!short_run.record.converged) {
        EXPECT_EQ(rows.size(), 3u);
        EXPECT_NE(short_run.log.find("\n⚠️  Max iterations reached\n"), std::string::npos);
        EXPECT_TRUE(std::isnan(short_run.record.se_sigma_a2));
        EXPECT_TRUE(std::isnan(short_run.record.se_h2));
        EXPECT_TRUE(short_run.record.valid);
    }
    EXPECT_NE(short_run.log.find("👉 Starting Direct AI-REML (no eigen decomposition)\n   Samples: 90, Covariates: 2\n"),
              std::string::npos);
    EXPECT_NE(short_run.log.find("📊 Direct HE initial values: sigma_a2="), std::string::npos);

    // A full run converges no earlier than the third iteration; every step rule but
    // dogleg is the line search, so their logs are identical.
    const Fit full = fit(d.K, d, 30, STEP_DEFAULT);
    ASSERT_TRUE(full.record.converged);
    EXPECT_GE(table_rows(full.log).size(), 3u);
    EXPECT_TRUE(std::regex_search(full.log, std::regex("\n✓ Converged at iteration \\d+\n\n📊 Final estimates:\n"
                                                       "   sigma_a2 = \\d+\\.\\d{5} \\(SE \\d+\\.\\d{5}\\)\n")));
    // Whole logs are compared, so the printed path must agree as well as the final estimates. The
    // dogleg log must differ, which shows that the step argument has an effect.
    for (StepMethod step : {STEP_LINE_SEARCH, STEP_MULTI_TRY, STEP_AI_HALVING, STEP_GCTA_AI})
        EXPECT_EQ(fit(d.K, d, 30, step).log, full.log) << step;
    EXPECT_NE(fit(d.K, d, 30, STEP_DOGLEG).log, full.log);
}

TEST(DirectReml, RefusesInputsItCannotFitAndPublishesNothing) {
    const RemlData d = remltest::simulate(20, 2, 1.0, 1.0, 8);
    struct Case {
        Eigen::MatrixXd K, X;
        Eigen::VectorXd y;
        const char* message;
    };
    Eigen::VectorXd constant = Eigen::VectorXd::Constant(20, 3.0);
    Eigen::VectorXd with_nan = d.y;
    with_nan(4) = std::nan("");
    // Each case breaks one rule. The third cuts K, X and y to two records together, so their sizes
    // agree and only the zero degrees of freedom (2 - 2) are left to refuse.
    const Case cases[] = {
        {d.K.topLeftCorner(19, 19), d.X, d.y, "Direct AI-REML: the relationship matrix is 19 x 19 but there are 20 records"},
        {d.K, d.X.topRows(19), d.y, "Direct AI-REML: the fixed-effect design has 19 rows but there are 20 records"},
        {d.K.topLeftCorner(2, 2), d.X.topRows(2), d.y.head(2),
         "Direct AI-REML: 2 records and 2 fixed-effect columns leave no residual degrees of freedom; REML needs more "
         "records than fixed-effect columns"},
        {d.K, d.X, constant, "Direct AI-REML: the response has the same value in all 20 records; there is no variance to partition"},
        {d.K, d.X, with_nan, "Direct AI-REML: the response holds a value that is not a finite number"},
    };
    for (const auto& c : cases) {
        QuietLog q;
        try {
            Tolvary_direct(q.log(), c.K, c.X, c.y, 30, STEP_DEFAULT);
            ADD_FAILURE() << "no error: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // An empty log shows that the refusal comes before the starting banner is written.
        EXPECT_EQ(q.text(), "");
    }
}

// A relationship matrix that makes V impossible to factorise is a numerical
// failure (status 2), logged at its iteration.
TEST(DirectReml, UnfactorisableVIsANumericalFailure) {
    RemlData d = remltest::simulate(30, 2, 1.0, 1.0, 9);
    // Both mirrored entries are set, so the NaN is met whichever triangle is read. The sizes and
    // the response are in order, so the failure arises in the first iteration and, unlike a
    // refusal, leaves a log.
    d.K(5, 3) = d.K(3, 5) = std::nan("");
    QuietLog q;
    try {
        Tolvary_direct(q.log(), d.K, d.X, d.y, 30, STEP_DEFAULT);
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_STREQ(e.what(), "Cholesky decomposition failed at iter 1");
    }
    EXPECT_NE(q.text().find("\n❌ Error at iteration 1: Cholesky decomposition failed at iter 1\n"), std::string::npos);
}

}  // namespace

}  // namespace quennix
