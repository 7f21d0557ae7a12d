/*
 * Checks the starting variance components that init_multi_reml_he returns, one entry per kernel
 * and the residual last. The main reference is a brute-force regression over all record pairs, set
 * against the function's output for the same response, design and kernels. The other expectations
 * are closed forms: a floor of 1e-8 Vp, default shares of 0.3 Vp, a ceiling of 0.9 T and a
 * residual of at least 0.05 Vp. Problems come from fixed seeds or formulas, and the log text is
 * checked beside the numbers because pair counts and excluded kernels are visible only there.
 */
#include "reml_multi/he_start.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "multi_fixtures.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// Vp travels with the data because init_multi_reml_he takes the phenotype variance as an argument,
// and the expected floors and defaults are multiples of it.
struct HeProblem : Problem {
    double Vp = 0.0;
};

HeProblem he_start_problem(int n) {
    HeProblem p;
    static_cast<Problem&>(p) = families_in_pens(n, 6, 200, 7, vec({2, 0.5}), vec({1.0, 0.6, 1.2}), 31);
    const double mean = p.y.mean();
    // This is the sample variance about the plain mean, with divisor n - 1. The fixed effects are
    // not removed, so it can exceed the OLS residual variance.
    p.Vp = (p.y.array() - mean).square().sum() / (n - 1);
    return p;
}

// HE by least squares over all pairs j < i, from residuals of a QR fit.
Eigen::VectorXd he_least_squares(const HeProblem& p, const std::vector<int>& kernels) {
    const Eigen::Index n = p.y.size();
    // The QR solve gives the least-squares fit without forming X'X, which keeps this reference
    // accurate enough for relative tolerances of 1e-6.
    const Eigen::VectorXd r = p.y - p.X * p.X.colPivHouseholderQr().solve(p.y);
    const Eigen::Index pairs = n * (n - 1) / 2;
    Eigen::MatrixXd A(pairs, static_cast<Eigen::Index>(kernels.size()) + 1);
    Eigen::VectorXd w(pairs);
    Eigen::Index row = 0;
    for (Eigen::Index i = 1; i < n; ++i)
        for (Eigen::Index j = 0; j < i; ++j, ++row) {
            // Column 0 is the intercept, so the coefficient of kernels[t] is found at position t +
            // 1 of the result. Callers must skip entry 0.
            A(row, 0) = 1.0;
            for (std::size_t t = 0; t < kernels.size(); ++t)
                A(row, static_cast<Eigen::Index>(t) + 1) = p.kernels[static_cast<std::size_t>(kernels[t])](i, j);
            w[row] = r[i] * r[j];
        }
    return A.colPivHouseholderQr().solve(w);
}

TEST(HeStart, AllPairsEqualLeastSquaresAndTheResidualTakesTheRest) {
    const HeProblem p = he_start_problem(120);
    TempLog t;
    const Eigen::VectorXd start = init_multi_reml_he(p.kernels, p.X, p.y, p.Vp, {"A", "L"}, t.log, nullptr);
    const Eigen::VectorXd b = he_least_squares(p, {0, 1});
    // Both slopes must be positive, or the function would substitute a floor or default and the
    // relative tolerances below would have no meaning.
    ASSERT_GT(b[1], 0.0);
    ASSERT_GT(b[2], 0.0);
    EXPECT_NEAR(start[0], b[1], 1e-6 * b[1]);
    EXPECT_NEAR(start[1], b[2], 1e-6 * b[2]);
    // Residual: the OLS residual variance (or Vp, if larger) less the kernels.
    const Eigen::VectorXd r = p.y - p.X * p.X.colPivHouseholderQr().solve(p.y);
    // T is the total variance to be shared out. The divisor is n - p with 120 records and 2
    // fixed-effect columns.
    const double T = std::max(r.squaredNorm() / (120 - 2), p.Vp);
    // Below 0.9 T the kernels are not scaled down, so the starts can be compared with the raw
    // slopes.
    ASSERT_LT(b[1] + b[2], 0.9 * T);
    EXPECT_NEAR(start[2], std::max(T - b[1] - b[2], 0.05 * p.Vp), 1e-6 * T);

    const std::string log = t.text();
    // The search is limited to position 0, so this text must open the log. All pairs are used
    // here: 120 * 119 / 2 = 7140.
    EXPECT_EQ(log.rfind("Initial values (OLS-residual HE):\n  Pair samples used: 7140\n", 0), 0u);
    EXPECT_NE(log.find("             A: " + detail::fixed_text(start[0], 6) + "\n"), std::string::npos);
    EXPECT_NE(log.find("      Residual: " + detail::fixed_text(start[2], 6) + "\n"), std::string::npos);
    EXPECT_NE(log.find("  Total variance: " + detail::fixed_text(start.sum(), 6) + " (phenotype var: " +
                       detail::fixed_text(p.Vp, 6) + ")\n\n"),
              std::string::npos);
}

TEST(HeStart, IdentityGuardLeavesKernelsOutOfTheRegression) {
    const HeProblem p = he_start_problem(60);
    // An excluded kernel starts at this small positive value, not at zero.
    const double floor = p.Vp * 1e-8;
    struct Case {
        const char* what;
        Eigen::VectorXd guard;
        std::vector<int> included;
        std::string guard_line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The guard holds one correlation with the identity per kernel. The limit of 0.95 is inclusive
    // and applies to the absolute value; a NaN or a missing entry leaves the kernel in. Only the
    // first kernel is given a name, so the second is logged as G2.
    const Case cases[] = {
        {"0.95 excludes", Eigen::Vector2d(0.95, 0.2), {1},
         "  HE guard: excluded identity-like kernels from off-diagonal regression: A\n"},
        {"-0.95 excludes", Eigen::Vector2d(0.1, -0.95), {0},
         "  HE guard: excluded identity-like kernels from off-diagonal regression: G2\n"},
        {"NaN keeps", Eigen::Vector2d(nan, 0.2), {0, 1}, ""},
        {"short guard keeps the rest", (Eigen::VectorXd(1) << 0.2).finished(), {0, 1}, ""},
    };
    for (const auto& c : cases) {
        TempLog t;
        const Eigen::VectorXd start = init_multi_reml_he(p.kernels, p.X, p.y, p.Vp, {"A"}, t.log, &c.guard);
        const Eigen::VectorXd b = he_least_squares(p, c.included);
        for (int k = 0; k < 2; ++k) {
            const auto at = std::find(c.included.begin(), c.included.end(), k);
            if (at == c.included.end()) {
                EXPECT_EQ(start[k], floor) << c.what;
            } else {
                // The position within included, not k itself, selects the slope. With included =
                // {1}, kernel 1 is at position 0 and its slope is b[1].
                const double coef = b[1 + (at - c.included.begin())];
                EXPECT_NEAR(start[k], std::max(coef, floor), 1e-6 * std::fabs(coef)) << c.what;
            }
        }
        const std::string log = t.text();
        if (c.guard_line.empty()) {
            // An empty guard_line stands for a case that excludes nothing, where the log must not
            // mention the guard at all.
            EXPECT_EQ(log.find("HE guard"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(log.find(c.guard_line), std::string::npos) << c.what;
        }
    }
}

TEST(HeStart, DefaultsCapAndDegenerateCases) {
    const HeProblem p = he_start_problem(50);
    const double Vp = p.Vp, floor = Vp * 1e-8;
    // Every kernel excluded: kernels at the floor, residual max(T - K f, f, 0.05 Vp).
    {
        TempLog t;
        const Eigen::VectorXd guard = Eigen::Vector2d(1.0, 1.0);
        const Eigen::VectorXd s = init_multi_reml_he(p.kernels, p.X, p.y, Vp, {}, t.log, &guard);
        EXPECT_EQ(s[0], floor);
        EXPECT_EQ(s[1], floor);
        const Eigen::VectorXd r = p.y - p.X * p.X.colPivHouseholderQr().solve(p.y);
        // The divisor 48 is n - p = 50 - 2. As T is at least Vp, the residual start here is T -
        // 2e-8 Vp, far above its lower bound.
        const double T = std::max(r.squaredNorm() / 48.0, Vp);
        EXPECT_NEAR(s[2], std::max(T - 2 * floor, 0.05 * Vp), 1e-9 * T);
        EXPECT_NE(t.text().find("excluded identity-like kernels from off-diagonal regression: G1 G2\n"),
                  std::string::npos);
    }
    // A response unrelated to the kernel (residuals of opposite signs in each
    // group pair): coefficients at or below the floor give 0.3 Vp / K each.
    {
        const int n = 40;
        std::vector<Eigen::MatrixXd> groups = {group_kernel(n, 2)};
        Eigen::VectorXd y(n);
        for (int i = 0; i < n; ++i) y[i] = (i % 4 < 2 ? 1.0 : -1.0);  // same group, opposite signs
        const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
        TempLog t;
        // Twenty values of 1 and twenty of -1 have mean 0, so y'y / 39 = 40 / 39 is already the
        // sample variance. Same-group products average -1/19 and the others 0, which makes the
        // slope negative and brings in the default.
        const double vy = y.squaredNorm() / (n - 1);
        const Eigen::VectorXd s = init_multi_reml_he(groups, X, y, vy, {}, t.log, nullptr);
        EXPECT_NEAR(s[0], 0.3 * vy, 1e-15);
    }
    // Coefficients above 0.9 T are scaled down to 0.9 T.
    {
        const int n = 40;
        std::vector<Eigen::MatrixXd> groups = {group_kernel(n, 4)};
        Eigen::VectorXd y(n);
        for (int i = 0; i < n; ++i) y[i] = static_cast<double>(i % 4);  // all variance between groups
        const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
        TempLog t;
        // The mean is 1.5 and the squares sum to 50, so vy = 50 / 39 = 1.282. Products average
        // 1.25 within groups and -0.417 between them, a slope of 1.667, which is above 0.9 * 1.282
        // = 1.154 and so is cut back.
        const double vy = (y.array() - y.mean()).square().sum() / (n - 1);
        const Eigen::VectorXd s = init_multi_reml_he(groups, X, y, vy, {}, t.log, nullptr);
        EXPECT_NEAR(s[0], 0.9 * vy, 1e-12);
        EXPECT_NEAR(s[1], 0.1 * vy, 1e-12);  // max(T - S, f, 0.05 Vp)
    }
    // One record: the default shares, nothing logged.
    {
        TempLog t;
        const std::vector<Eigen::MatrixXd> k1 = {Eigen::MatrixXd::Ones(1, 1), Eigen::MatrixXd::Ones(1, 1)};
        // One record forms no pair, so there is nothing to regress on. With Vp = 2 the kernels
        // share 0.3 * 2 = 0.6 equally, and the residual takes 1.4.
        const Eigen::VectorXd s = init_multi_reml_he(k1, Eigen::MatrixXd::Ones(1, 1), Eigen::VectorXd::Ones(1), 2.0,
                                                     {}, t.log, nullptr);
        EXPECT_EQ(s, Eigen::Vector3d(0.3, 0.3, 1.4));
        EXPECT_EQ(t.text(), "");
    }
    // As many fixed-effect columns as records: the OLS residuals vanish (the
    // divisor n - p is taken as 1), the identity kernel has no off-diagonal
    // signal, so the defaults hold: 0.3 Vp and the rest of Vp.
    {
        TempLog t;
        const Eigen::MatrixXd X = Eigen::MatrixXd::Identity(3, 3);
        const std::vector<Eigen::MatrixXd> k3 = {Eigen::MatrixXd::Identity(3, 3)};
        const Eigen::VectorXd s =
            init_multi_reml_he(k3, X, Eigen::Vector3d(1, 2, 4), 2.0, {}, t.log, nullptr);
        EXPECT_NEAR(s[0], 0.6, 1e-12);
        EXPECT_NEAR(s[1], 1.4, 1e-12);
    }
}

TEST(HeStart, PairsAreSampledReproduciblyAboveTheCap) {
    // 1414 records give 998,991 pairs (all used); 1415 give 1,000,405 (capped).
    for (int n : {1414, 1415}) {
        const std::vector<Eigen::MatrixXd> kd = {group_kernel(n, 13)};
        const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(n, 1);
        Eigen::VectorXd y(n);
        // The i % 13 term follows the 13 groups of the kernel and gives it a signal to find; the
        // sine adds variation that does not follow the groups.
        for (int i = 0; i < n; ++i) y[i] = std::sin(0.37 * i) + 0.5 * (i % 13);
        const double vy = (y.array() - y.mean()).square().sum() / (n - 1);
        TempLog a;
        const Eigen::VectorXd first = init_multi_reml_he(kd, X, y, vy, {}, a.log, nullptr);
        const std::string pairs = n == 1414 ? "998991" : "1000000";
        EXPECT_NE(a.text().find("  Pair samples used: " + pairs + "\n"), std::string::npos) << n;
        EXPECT_GT(first[0], 0.05 * vy);
        // The repeat calls matter only where pairs are sampled, which 1414 records do not reach.
        if (n == 1414) continue;
        // The sampler is seeded afresh on every call; the 0/1 kernel is exact in float.
        TempLog b, c;
        const std::vector<Eigen::MatrixXf> kf = {kd[0].cast<float>()};
        // Exact equality is intended: the same sampled pairs added in the same order give the same
        // bits, so a sampler that kept state between calls would show up here.
        EXPECT_EQ(init_multi_reml_he(kd, X, y, vy, {}, b.log, nullptr), first);
        EXPECT_EQ(init_multi_reml_he(kf, X, y, vy, {}, c.log, nullptr), first);
    }
}

}  // namespace

}  // namespace quennix
