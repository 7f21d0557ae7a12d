#include "reml_multi/exact_reml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>
#include <stdexcept>

#include "core/errors.h"
#include "multi_fixtures.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_reference.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_direct.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// Related animals (full-sib families) in pens that cross the families, with
// every component well inside the parameter space.
const Problem& two_kernel_problem() {
    static const Problem p = families_in_pens(160, 8, 400, 16, vec({5, 0.3}), vec({2, 1.5, 1.5}), 21);
    return p;
}

const Eigen::VectorXd& profile_maximum() {
    static const Eigen::VectorXd m = [] {
        const Problem& p = two_kernel_problem();
        return reference::profile_reml_maximum(p.kernels, p.X, p.y, 8.0);
    }();
    return m;
}

void expect_relative(const Eigen::VectorXd& got, const Eigen::VectorXd& want, double tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (Eigen::Index i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol * std::fabs(want[i])) << what << " component " << i;
}

TEST(ExactReml, EstimatesEqualAnIndependentProfileMaximum) {
    const Problem& p = two_kernel_problem();
    const Eigen::VectorXd& best = profile_maximum();
    // The exact score vanishes at the independent maximum.
    const MultiREMLEvalCommon at_best = eval_multi_reml_exact(p.kernels, p.X, p.y, best, true);
    ASSERT_TRUE(at_best.ok);
    EXPECT_LT(at_best.score.cwiseAbs().maxCoeff(), 1e-6) << at_best.score.transpose();

    // The dogleg and line-search controllers stop once an accepted step changes
    // logL by less than 1e-6 relative and the Newton step promised less than
    // 1e-8: the components end within 1e-5 of the maximum (with the relative
    // change alone, within a few 1e-4). The damped AI update stops on the step size.
    struct Case {
        StepMethod rule;
        const char* method;
        double tolerance;
    };
    const Case cases[] = {{STEP_DEFAULT, "REML-ExactAI-Dogleg", 1e-5},
                          {STEP_DOGLEG, "REML-ExactAI-Dogleg", 1e-5},
                          {STEP_LINE_SEARCH, "REML-ExactAI-LineSearch", 1e-5},
                          {STEP_GCTA_AI, "REML-ExactAI-GCTA", 1e-4}};
    for (const auto& c : cases) {
        TempLog t;
        const MultiComponentREMLResult r = estimateVarianceByREML_Fast(p.kernels, p.X, p.y, {"A", "L"}, t.log, 30, c.rule);
        EXPECT_STREQ(known_method_breakdown(r.method).label, c.method);
        EXPECT_TRUE(r.converged) << c.method;
        EXPECT_FALSE(r.boundary) << c.method;
        expect_relative(r.sigma, best, c.tolerance, c.method);
        EXPECT_NEAR(r.logL, reference::dense_reml(p.kernels, p.X, p.y, r.sigma).logL, 1e-9 * std::fabs(r.logL));
        EXPECT_NEAR(r.total_h2, r.h2.sum(), 1e-15);
        EXPECT_NEAR(r.h2[0], r.sigma[0] / r.sigma.sum(), 1e-15);
        EXPECT_EQ(r.trace.size(), static_cast<std::size_t>(r.iterations)) << c.method;
    }
}

TEST(ExactReml, StandardErrorsFromTheInverseAverageInformation) {
    const Problem& p = two_kernel_problem();
    TempLog t;
    const MultiComponentREMLResult r = estimateVarianceByREML_Fast(p.kernels, p.X, p.y, {"A", "L"}, t.log, 30, STEP_DEFAULT);
    // AI from a dense P at the estimate, inverted densely.
    const Eigen::MatrixXd P = reference::dense_P(reference::dense_V(p.kernels, r.sigma), p.X);
    const Eigen::VectorXd Py = P * p.y;
    Eigen::MatrixXd W(p.y.size(), 3);
    W << p.kernels[0] * Py, p.kernels[1] * Py, Py;
    const Eigen::MatrixXd C = (0.5 * W.transpose() * P * W).inverse();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.sigma_se[i], std::sqrt(C(i, i)), 1e-6 * std::sqrt(C(i, i)));
    // total h2 = (s0 + s1) / (s0 + s1 + s2): its gradient by hand.
    const double T = r.sigma.sum(), S = r.sigma[0] + r.sigma[1];
    const Eigen::Vector3d g(r.sigma[2] / (T * T), r.sigma[2] / (T * T), -S / (T * T));
    EXPECT_NEAR(r.total_h2_se, std::sqrt(g.dot(C * g)), 1e-6 * r.total_h2_se);

    // Every share by a numeric delta method: central differences of the share
    // function, times the covariance of all components. The residual share is
    // one minus the total h2, so its SE is the total's (not SE(sigma_e) / T).
    using Share = std::function<double(const Eigen::VectorXd&)>;
    const std::vector<std::pair<Share, double>> shares = {
        {[](const Eigen::VectorXd& s) { return s[0] / s.sum(); }, r.h2_se[0]},
        {[](const Eigen::VectorXd& s) { return s[1] / s.sum(); }, r.h2_se[1]},
        {[](const Eigen::VectorXd& s) { return (s[0] + s[1]) / s.sum(); }, r.total_h2_se},
        {[](const Eigen::VectorXd& s) { return s[2] / s.sum(); }, r.e2_se}};
    for (std::size_t j = 0; j < shares.size(); ++j) {
        Eigen::Vector3d numeric;
        for (int i = 0; i < 3; ++i) {
            const double h = 1e-6 * r.sigma[i];
            Eigen::VectorXd up = r.sigma, down = r.sigma;
            up[i] += h;
            down[i] -= h;
            numeric[i] = (shares[j].first(up) - shares[j].first(down)) / (2.0 * h);
        }
        const double want = std::sqrt(numeric.dot(C * numeric));
        EXPECT_NEAR(shares[j].second, want, 1e-5 * want) << "share " << j;
    }
    EXPECT_GT(std::fabs(r.e2_se - r.sigma_se[2] / T), 0.05 * r.e2_se) << "the fixture tells the two apart";
}

TEST(ExactReml, OneKernelEqualsTheDenseSingleTraitMaximum) {
    const Problem& p = two_kernel_problem();
    const std::vector<Eigen::MatrixXd> one = {p.kernels[0]};
    TempLog t;
    const MultiComponentREMLResult r = estimateVarianceByREML_Fast(one, p.X, p.y, {"G"}, t.log, 30, STEP_DEFAULT);
    const Eigen::VectorXd best = reference::profile_reml_maximum(one, p.X, p.y, 8.0);
    expect_relative(r.sigma, best, 5e-4, "one kernel");
    // Both step rules stop at the maximum, not where logL changes by less than
    // 1e-6 of itself (it stopped h2 1.4e-5 short here, 0.2 SE short on the example data).
    for (StepMethod rule : {STEP_DOGLEG, STEP_LINE_SEARCH}) {
        TempLog rule_log;
        const MultiComponentREMLResult f = estimateVarianceByREML_Fast(one, p.X, p.y, {"G"}, rule_log.log, 30, rule);
        EXPECT_TRUE(f.converged) << rule;
        EXPECT_NEAR(f.h2[0], best[0] / best.sum(), 1e-5) << rule;
    }
    EXPECT_EQ(r.h2.size(), 1);
    EXPECT_EQ(r.kernel_pair_corr.rows(), 1);

    // The dense single-trait direct method fits the same model: both stop near
    // the same maximum, and their standard errors come from the same AI matrix.
    TempLog direct_log;
    const DenseSingleVarianceRecord d = Tolvary_direct(direct_log.log, one[0], p.X, p.y, 30, STEP_DEFAULT);
    ASSERT_TRUE(d.valid && d.converged);
    const Eigen::Vector2d direct(d.sigma_a2, d.sigma_e2), direct_se(d.se_sigma_a2, d.se_sigma_e2);
    expect_relative(r.sigma, direct, 1e-3, "one kernel against the direct method");
    expect_relative(r.sigma_se, direct_se, 1e-2, "standard errors against the direct method");
    EXPECT_NEAR(r.logL, reference::dense_reml(one, p.X, p.y, direct).logL, 1e-6 * std::fabs(r.logL));
}

TEST(ExactReml, ScalingAndShiftingTheResponse) {
    // The model is unchanged by adding X b to y and scales by c^2 with c y; the
    // fit's path is not (its start values and floors follow the raw variance of
    // y, its stop rule the size of logL), so equality holds to where it stops:
    // a few 1e-4 of the maximum, here up to 1e-3 after the change of scale.
    const Problem& p = two_kernel_problem();
    TempLog t;
    const Eigen::VectorXd shifted_y = p.y + p.X * Eigen::Vector2d(-7, 2);
    const MultiComponentREMLResult shifted =
        estimateVarianceByREML_Fast(p.kernels, p.X, shifted_y, {}, t.log, 30, STEP_DEFAULT);
    expect_relative(shifted.sigma, profile_maximum(), 5e-4, "shifted");
    const MultiComponentREMLResult scaled =
        estimateVarianceByREML_Fast(p.kernels, p.X, 3.0 * p.y, {}, t.log, 30, STEP_DEFAULT);
    expect_relative(scaled.sigma, 9.0 * profile_maximum(), 2e-3, "scaled");
}

TEST(ExactReml, LogShowsBannerDiagnosticsStartValuesAndTable) {
    const Problem& p = two_kernel_problem();
    TempLog t;
    estimateVarianceByREML_Fast(p.kernels, p.X, p.y, {"A"}, t.log, 30, STEP_LINE_SEARCH);
    const std::string log = t.text();
    for (const char* piece :
         {"🚀 Multi-component AI-REML (deterministic Cholesky)\n", "  ✓ Step controller: backtracking line search\n",
          "🔎 Kernel correlation diagnostics (centered Frobenius correlation)\n", "Initial values (OLS-residual HE):\n",
          "  Pair samples used: 12720\n", "AI-REML iterations:\n\n",
          "  Iter              LogL            A           G2     sigma_e2         dLogL    NRfrac     |score|    "
          "active\n",
          "✓ Converged: relative LogL/parameter change after minimum REML iterations\n"})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
}

TEST(ExactReml, SixKernelsShowFourNamesInTheTable) {
    const int n = 30;
    std::vector<Eigen::MatrixXd> kernels;
    for (int k = 0; k < 6; ++k) kernels.push_back(additive_kernel(n, 50, 100 + k));
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
    const Eigen::VectorXd y = simulate_y(kernels, X, Eigen::VectorXd::Ones(1), Eigen::VectorXd::Ones(7), 5);
    TempLog t;
    const MultiComponentREMLResult r = estimateVarianceByREML_Fast(kernels, X, y, {}, t.log, 3, STEP_DEFAULT);
    EXPECT_EQ(r.sigma.size(), 7);
    EXPECT_NE(t.text().find("           G4     ...     sigma_e2"), std::string::npos);
}

TEST(ExactReml, InvalidInputs) {
    const Problem& p = two_kernel_problem();
    const Eigen::Index n = p.y.size();
    Eigen::MatrixXd redundant(n, 3);
    redundant << p.X, 2.0 * p.X.col(1);
    Eigen::VectorXd with_nan = p.y;
    with_nan[4] = std::nan("");
    struct Case {
        const char* what;
        std::vector<Eigen::MatrixXd> kernels;
        Eigen::MatrixXd X;
        Eigen::VectorXd y;
        std::string message;
    };
    const Case cases[] = {
        {"no kernels", {}, p.X, p.y, "estimateVarianceByREML_Fast: invalid dimensions"},
        {"empty y", p.kernels, Eigen::MatrixXd(0, 2), Eigen::VectorXd(), "estimateVarianceByREML_Fast: invalid dimensions"},
        {"no columns", p.kernels, Eigen::MatrixXd(n, 0), p.y, "estimateVarianceByREML_Fast: invalid dimensions"},
        {"kernel size", {p.kernels[0], Eigen::MatrixXd::Identity(n - 1, n - 1)}, p.X, p.y,
         "estimateVarianceByREML_Fast: kinship dimension mismatch"},
        {"NaN response", p.kernels, p.X, with_nan,
         "estimateVarianceByREML_Fast: the response holds values that are not finite"},
        {"rank", p.kernels, redundant, p.y,
         "The fixed-effect design is not of full column rank: column 3 is a linear combination of the columns "
         "before it (or all zero); remove or merge these fixed effects."},
        {"no variance", p.kernels, p.X, Eigen::VectorXd::Constant(n, 2.0),
         "estimateVarianceByREML_Fast: the response has no variance; there is nothing to partition"},
    };
    for (const auto& c : cases) {
        TempLog t;
        try {
            estimateVarianceByREML_Fast(c.kernels, c.X, c.y, {}, t.log, 30, STEP_DEFAULT);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.what;
        }
        EXPECT_EQ(t.text(), "") << c.what;  // nothing logged before the checks
    }
}

}  // namespace

}  // namespace quennix
