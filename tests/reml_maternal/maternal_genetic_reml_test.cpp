// The correlated maternal-genetic REML fit: its estimates against a brute-force
// maximiser of the textbook restricted likelihood written out in this test,
// its log and result record, its rules at the iteration limit, and the
// metamorphic checks (trait units, record order); the dam-incidence warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "reml_maternal/maternal_genetic_fixture.h"
#include "reml_maternal/maternal_genetic_model.h"
#include "reml_maternal/maternal_genetic_reml.h"

namespace quennix {

namespace {

using namespace mg_fixture;
using multi_fixtures::TempLog;

// Holds the records with their kernels, so that repeated fits and the many likelihood evaluations
// of the search do not rebuild them. The trait is an argument of run(), which lets a test rescale
// it without a new Fit.
struct Fit {
    MaternalRecords d;
    Eigen::MatrixXd Kd, Km, Kc;
    // The kernels are computed from the member d, not from the parameter, which has been moved
    // from by then. This relies on d being declared first.
    explicit Fit(MaternalRecords records) : d(std::move(records)), Kd(d.Kd()), Km(d.Km()), Kc(d.Kc()) {}
    MultiComponentREMLResult run(Logger& log, const Eigen::VectorXd& y, int max_iter = 30) const {
        // An empty name list asks for the default component names.
        return estimateVarianceByREML_MaternalGeneticCovarianceDense(Kd, Km, Kc, d.X, y, {}, log, max_iter);
    }
};

// The restricted likelihood, profiled over se2, of u = (log(sa2 / se2),
// log(sm2 / se2), atanh(r_am / 0.999)), with every factor and determinant
// written out here; the full log-likelihood -(log|V| + log|X'V^-1X| + y'Py) / 2
// at the profiled se2 and the parameters come back through `theta`.
double profile_loglik(const Fit& f, const Eigen::Vector3d& u, Eigen::Vector4d* theta = nullptr) {
    // The mapping removes the constraints from the search: exponentials keep the variance ratios
    // positive, and tanh keeps the correlation strictly inside the bound 0.999 used by the fit.
    // For u = (0, -0.5, 0) the ratios are 1 and 0.607 and the correlation is 0.
    const double la = std::exp(u[0]), lm = std::exp(u[1]), r = 0.999 * std::tanh(u[2]);
    const double lc = r * std::sqrt(la * lm);
    const Eigen::MatrixXd& X = f.d.X;
    const Eigen::VectorXd& y = f.d.y;
    const double n = static_cast<double>(y.size()), p = static_cast<double>(X.cols());
    Eigen::MatrixXd H = la * f.Kd + lm * f.Km + lc * (f.Kc + f.Kc.transpose());
    // H is V / se2, so the residual contributes an identity matrix. It also keeps H positive
    // definite when the kernels alone are singular.
    H.diagonal().array() += 1.0;
    const Eigen::LLT<Eigen::MatrixXd> L(H);
    const Eigen::MatrixXd HiX = L.solve(X);
    const Eigen::VectorXd Hiy = L.solve(y);
    const Eigen::LLT<Eigen::MatrixXd> C(X.transpose() * HiX);
    // This is y'Py with H in place of V: the generalised sum of squares of y minus the part
    // explained by the fixed effects.
    const double yPy = y.dot(Hiy) - (X.transpose() * Hiy).dot(C.solve(X.transpose() * Hiy));
    // For given ratios the likelihood has its maximum over se2 in closed form, which leaves three
    // parameters to search instead of four.
    const double se2 = yPy / (n - p);
    const double logdetH = 2.0 * L.matrixLLT().diagonal().array().log().sum();
    const double logdetC = 2.0 * C.matrixLLT().diagonal().array().log().sum();
    if (theta) *theta << la * se2, lm * se2, lc * se2, se2;
    // Going from H back to V adds n log(se2) to the first determinant and takes p log(se2) from
    // the second, hence the factor n - p. At the profiled se2 the quadratic form equals n - p,
    // which is the last term. Keeping it makes the value comparable with the logL of the fit.
    return -0.5 * ((n - p) * std::log(se2) + logdetH + logdetC + (n - p));
}

// Nelder-Mead on the negative profile, restarted from its own best point until
// a restart no longer improves it.
Eigen::Vector3d brute_force_maximum(const Fit& f, Eigen::Vector3d u) {
    // The simplex search minimises, so the sign is flipped here and best holds a negative
    // log-likelihood.
    auto value = [&](const Eigen::Vector3d& v) { return -profile_loglik(f, v); };
    double best = value(u);
    // A simplex can collapse before it reaches the optimum. Each pass builds a new one with edges
    // of 0.3 around the best point so far, for at most eight passes.
    for (int restart = 0; restart < 8; ++restart) {
        std::array<Eigen::Vector3d, 4> s;
        std::array<double, 4> fs;
        s[0] = u;
        for (int k = 0; k < 3; ++k) {
            s[k + 1] = u;
            s[k + 1][k] += 0.3;
        }
        for (int k = 0; k < 4; ++k) fs[k] = value(s[k]);
        for (int it = 0; it < 1000; ++it) {
            std::array<int, 4> order = {0, 1, 2, 3};
            // Sorts indices instead of vertices, so s and fs stay aligned. Of the four, lo is the
            // best, hi the worst and second the next to worst.
            std::sort(order.begin(), order.end(), [&](int a, int b) { return fs[a] < fs[b]; });
            const int lo = order[0], hi = order[3], second = order[2];
            // Stops when the four values are practically equal; the iteration cap covers the case
            // where they do not settle.
            if (fs[hi] - fs[lo] < 1e-11) break;
            Eigen::Vector3d centre = Eigen::Vector3d::Zero();
            // The centre is the mean of the three better vertices. The worst one is left out
            // because the trial points lie on the line from it through this centre.
            for (int k = 0; k < 3; ++k) centre += s[order[k]] / 3.0;
            const Eigen::Vector3d reflected = centre + (centre - s[hi]);
            const double fr = value(reflected);
            if (fr < fs[lo]) {
                // Reflection found a new best point, so a point twice as far from the centre is
                // tried and kept if it is better still.
                const Eigen::Vector3d expanded = centre + 2.0 * (centre - s[hi]);
                const double fe = value(expanded);
                if (fe < fr) {
                    s[hi] = expanded;
                    fs[hi] = fe;
                } else {
                    s[hi] = reflected;
                    fs[hi] = fr;
                }
            } else if (fr < fs[second]) {
                s[hi] = reflected;
                fs[hi] = fr;
            } else {
                // The reflected point would still be among the worst, so the worst vertex is moved
                // halfway to the centre instead.
                const Eigen::Vector3d contracted = centre + 0.5 * (s[hi] - centre);
                const double fc = value(contracted);
                if (fc < fs[hi]) {
                    s[hi] = contracted;
                    fs[hi] = fc;
                } else {
                    // No point on the line helped: the other three vertices move halfway towards
                    // the best one, which stays in place so that the best value cannot get worse.
                    for (int k = 0; k < 4; ++k)
                        if (k != lo) {
                            s[k] = s[lo] + 0.5 * (s[k] - s[lo]);
                            fs[k] = value(s[k]);
                        }
                }
            }
        }
        const int lo = static_cast<int>(std::min_element(fs.begin(), fs.end()) - fs.begin());
        const bool improved = fs[lo] < best - 1e-12;
        u = s[lo];
        best = fs[lo];
        // The first pass does not end the search even without an improvement, so at least one
        // restart confirms the result.
        if (!improved && restart > 0) break;
    }
    return u;
}

TEST(MaternalGeneticReml, EstimatesEqualABruteForceMaximum) {
    const Fit f(make_maternal_records(80, 20, 400, 1500, 11));
    TempLog t;
    const MultiComponentREMLResult r = f.run(t.log, f.d.y);
    ASSERT_TRUE(r.converged);
    Eigen::Vector4d theta;
    const Eigen::Vector3d u = brute_force_maximum(f, Eigen::Vector3d(0.0, -0.5, 0.0));
    const double best = profile_loglik(f, u, &theta);
    // The comparison needs a maximum inside the parameter space. Close to the bound of 0.999 the
    // tanh mapping flattens and the estimates could not be compared to this precision.
    ASSERT_LT(std::fabs(theta[2] / std::sqrt(theta[0] * theta[1])), 0.99);
    EXPECT_NEAR(r.logL, best, 1e-6);
    EXPECT_GE(r.logL, best - 1e-6);
    // The likelihood is flat at its maximum, so an error in a parameter enters logL as its square.
    // The estimates therefore get a tolerance of 0.1 %, much wider than that of logL.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.sigma[k], theta[k], 1e-3 * std::fabs(theta[k])) << k;
    const double T = theta[0] + theta[1] + theta[3];
    EXPECT_NEAR(r.h2[0], theta[0] / T, 1e-3 * theta[0] / T);
    EXPECT_NEAR(r.h2[2], theta[2] / std::sqrt(theta[0] * theta[1]), 1e-3);
    EXPECT_NEAR(r.total_h2, (theta[0] + theta[1]) / T, 1e-3);
    for (int k = 0; k < 4; ++k) EXPECT_GT(r.sigma_se[k], 0.0);
}

TEST(MaternalGeneticReml, LogAndResultRecord) {
    const Fit f(make_maternal_records(24, 8, 150, 600, 3));
    TempLog t;
    const MultiComponentREMLResult r = f.run(t.log, f.d.y);
    const std::string log = t.text();
    // Each fragment has to occur somewhere in the log; their order and the numbers between them
    // are not checked.
    for (const char* line :
         {"\n" "================================================================================================\n"
          "🚀 Maternal-genetic correlated AI-REML (dense Cholesky)\n",
          "  Var([a,m]) = A ⊗ [[sa2, sam], [sam, sm2]]\n", "Kernel diagnostics:\n  corr(K_direct, K_maternal) = ",
          "Initial values (OLS-residual HE):\n", "Initial values:\n  sa2=",
          "AI-REML iterations:\n\n", "  Iter            LogL         sa2         sm2         sam         se2      r_am"
                                     "       dLogL      step\n",
          "           -         -\n", "✓ Converged: relative LogL change < 1e-06\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(r.converged);
    EXPECT_GE(r.iterations, 3);
    EXPECT_EQ(r.method, KnownRemlMethod::CorrelatedExactAi);
    EXPECT_EQ(r.component_names, (std::vector<std::string>{"Genetic", "MaternalGenetic", "DirectMaternalCov"}));
    ASSERT_EQ(r.sigma.size(), 4);
    // Four variance parameters but three ratios: h2 holds the direct share, the maternal share
    // and, as its last entry, the correlation r_am.
    ASSERT_EQ(r.h2.size(), 3);
    ASSERT_EQ(r.boundary_flags.size(), 4);
    EXPECT_TRUE(r.trace.empty());
    EXPECT_NEAR(r.h2[2], r.sigma[2] / std::sqrt(r.sigma[0] * r.sigma[1]), 1e-12);
    EXPECT_NEAR(r.total_h2, (r.sigma[0] + r.sigma[1]) / (r.sigma[0] + r.sigma[1] + r.sigma[3]), 1e-12);
    ASSERT_FALSE(r.warnings.empty());
    // The note on the shares has to be the last warning, after any that depend on the data.
    EXPECT_EQ(r.warnings.back(),
              "h2/m2/e2 are reported as simple variance shares based on sa2 + sm2 + se2; the covariance term "
              "sigma_am is reported separately as DirectMaternalCov and r_am.");

    // An iteration limit below 3 still runs 3 iterations; names come from the caller.
    TempLog short_log;
    const MultiComponentREMLResult s = estimateVarianceByREML_MaternalGeneticCovarianceDense(
        f.Kd, f.Km, f.Kc, f.d.X, f.d.y, {"Direct"}, short_log.log, 1);
    EXPECT_EQ(s.iterations, 3);
    // The caller gave one name, so the other two positions are filled with their defaults.
    EXPECT_EQ(s.component_names, (std::vector<std::string>{"Direct", "MaternalGenetic", "DirectMaternalCov"}));
    // Three iterations may or may not suffice, so the message is required just when the fit
    // reports no convergence.
    if (!s.converged) {
        EXPECT_NE(short_log.text().find("⚠️  Maternal-genetic covariance REML reached the stopping rule before strict "
                                         "convergence.\n"),
                  std::string::npos);
    }
}

TEST(MaternalGeneticReml, TraitUnitsAndRecordOrderDoNotChangeTheEstimates) {
    const Fit f(make_maternal_records(24, 8, 150, 600, 3));
    TempLog t;
    const MultiComponentREMLResult base = f.run(t.log, f.d.y);
    ASSERT_TRUE(base.converged);
    // Multiplying the trait by c multiplies the variances by c^2 and leaves shares and correlation
    // alone. The two factors change the variances by 1e8 and 1e-8, which exposes absolute
    // thresholds in the fit.
    for (const double unit : {1e4, 1e-4}) {
        const MultiComponentREMLResult u = f.run(t.log, unit * f.d.y);
        ASSERT_TRUE(u.converged) << unit;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(u.h2[k], base.h2[k], 1e-6) << unit << " " << k;
        // For the unit 1e-4 a variance of 1 becomes 1e-8. There the absolute allowance of 1e-12
        // governs, since the relative part would be 1e-14.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(u.sigma[k], unit * unit * base.sigma[k], 1e-6 * unit * unit * std::fabs(base.sigma[k]) + 1e-12)
                << unit << " " << k;
        // The determinants shift logL by -(n - p) log(c), with 150 records and 2 fixed effects.
        // For c = 1e4 that is 148 * 9.21, a drop of about 1363; for 1e-4 it is an equal rise.
        EXPECT_NEAR(u.logL, base.logL - (150 - 2) * std::log(unit), 1e-6 * std::fabs(base.logL));
    }
    // The records in reverse-interleaved order.
    const Eigen::Index n = f.d.y.size();
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::reverse(order.begin(), order.end());
    // The indices run from 149 down to 0 here. Moving the multiples of 3 to the front without
    // reordering them gives 147, 144, ..., 0, then 149, 148, 146 and so on.
    std::stable_partition(order.begin(), order.end(), [](int i) { return i % 3 == 0; });
    const Eigen::PermutationMatrix<Eigen::Dynamic> P(Eigen::Map<const Eigen::VectorXi>(order.data(), n));
    MaternalRecords shuffled = f.d;
    // The transposed permutation puts old row order[i] into row i, which the assertion on y below
    // confirms. Incidence matrices, X and y must move together, while K stays because the animals
    // keep their order.
    shuffled.Za = P.transpose() * f.d.Za;
    shuffled.Zm = P.transpose() * f.d.Zm;
    shuffled.X = P.transpose() * f.d.X;
    shuffled.y = P.transpose() * f.d.y;
    ASSERT_EQ(shuffled.y[0], f.d.y[order[0]]);
    // Constructing a new Fit rebuilds the kernels from the permuted incidence matrices; the old
    // ones would not match the moved y.
    const Fit g(shuffled);
    const MultiComponentREMLResult o = g.run(t.log, g.d.y);
    ASSERT_TRUE(o.converged);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(o.sigma[k], base.sigma[k], 1e-6 * std::fabs(base.sigma[k])) << k;
    EXPECT_NEAR(o.logL, base.logL, 1e-8 * std::fabs(base.logL));
}

TEST(MaternalGeneticReml, DamIncidenceWarnings) {
    const std::string none =
        "No valid dam incidence remained after filtering; maternal genetic variance is not identifiable and may "
        "collapse to the boundary.";
    const std::string few =
        "Very few distinct dams remain after filtering (<5); maternal genetic variance will be weakly identified.";
    const std::string limited =
        "Only a limited number of distinct dams remain after filtering (<20); maternal genetic SEs may be large.";
    struct Case {
        std::int64_t rows, dams, zero;
        std::vector<std::string> expected;
    };
    // The cases sit on both sides of the limits: 1 to 4 dams give the first scarcity message, 5 to
    // 19 the second, and 20 none. Without any dam the identifiability message replaces both. A
    // nonzero count of records without a dam adds its own message after the others.
    const Case cases[] = {
        {0, 0, 40, {none, "40 records have zero maternal-genetic incidence (missing/unknown dam); those rows "
                          "inform only direct genetic and residual terms."}},
        {30, 3, 0, {few}},
        {10, 1, 0, {few}},
        {30, 4, 0, {few}},
        {30, 5, 0, {limited}},
        {30, 12, 0, {limited}},
        {30, 19, 2, {limited, "2 records have zero maternal-genetic incidence (missing/unknown dam); those rows "
                              "inform only direct genetic and residual terms."}},
        {30, 20, 0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(maternal_genetic_incidence_warnings(c.rows, c.dams, c.zero), c.expected) << c.dams;
}

}  // namespace

}  // namespace quennix
