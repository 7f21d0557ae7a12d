// The multi-component fits do not depend on the units of the trait or of a
// kernel: REML and HE are invariant to y -> c y (variances times c^2, shares
// unchanged), to y -> y + a with an intercept, and to K_k -> c K_k (sigma_k
// divided by c, nothing else moves).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "multi_fixtures.h"
#include "reml_multi/exact_reml.h"
#include "reml_multi/he_regression.h"
#include "reml_multi/lowrank_reml.h"
#include "reml_multi/pcg_slq_reml.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

const Problem& units_problem() {
    static const Problem p = families_in_pens(120, 6, 300, 12, vec({5, 0.3}), vec({2, 1.5, 1.5}), 77);
    return p;
}

using FitFn = std::function<MultiComponentREMLResult(const std::vector<Eigen::MatrixXd>&, const Eigen::MatrixXd&,
                                                     const Eigen::VectorXd&, Logger&)>;

struct Engine {
    const char* name;
    FitFn fit;
    double share_tol;     // absolute, on the shares
    double variance_tol;  // relative, on the variances
    bool likelihood;      // a REML fit (HE has no likelihood)
    // Tolerance of the unscaled fit against the independent profile maximum
    // (0: not compared, HE is checked against its written-out regression).
    double oracle_tol;
};

const std::vector<Engine>& engines() {
    static const std::vector<Engine> list = {
        {"exact-ai",
         [](const auto& k, const auto& X, const auto& y, Logger& log) {
             return estimateVarianceByREML_Fast(k, X, y, {"A", "P"}, log, 30, STEP_DEFAULT);
         },
         1e-6, 1e-6, true, 5e-4},
        {"lowrank",
         [](const auto& k, const auto& X, const auto& y, Logger& log) {
             return estimateVarianceByREML_LowRank(k, X, y, {"A", "P"}, log, 30, 1.0, 1000, STEP_DEFAULT);
         },
         1e-6, 1e-6, true, 5e-4},
        // The probes are the same at every scale, so only rounding inside the
        // PCG solves (relative tolerance 1e-5) separates the fits.
        {"pcg-slq",
         [](const auto& k, const auto& X, const auto& y, Logger& log) {
             return estimateVarianceByREML_PCG_SLQ(k, X, y, {"A", "P"}, log, 30, 32, 30, 500, 1e-5,
                                                   SLQ_PROBE_RADEMACHER, 20260422ULL, STEP_DEFAULT,
                                                   PRECISION_FLOAT64);
         },
         1e-4, 1e-3, true, 0.1},
        {"HE",
         [](const auto& k, const auto& X, const auto& y, Logger& log) {
             return estimateVarianceByHE(k, y, {"A", "P"}, log, HE_DEFAULT_MAX_PAIRS, &X);
         },
         1e-6, 1e-6, false, 0.0},
    };
    return list;
}

void expect_same_fit(const MultiComponentREMLResult& got, const MultiComponentREMLResult& base,
                     const Eigen::VectorXd& variance_factor, const Engine& e, const std::string& what) {
    ASSERT_EQ(got.sigma.size(), base.sigma.size()) << what;
    EXPECT_EQ(got.converged, base.converged) << what;
    EXPECT_EQ(got.boundary, base.boundary) << what;
    for (Eigen::Index i = 0; i < base.sigma.size(); ++i) {
        const double want = base.sigma[i] * variance_factor[i];
        EXPECT_NEAR(got.sigma[i], want, e.variance_tol * std::fabs(want)) << what << " sigma " << i;
        const double want_se = base.sigma_se[i] * variance_factor[i];
        EXPECT_NEAR(got.sigma_se[i], want_se, 10 * e.variance_tol * std::fabs(want_se)) << what << " se " << i;
    }
}

TEST(MultiRemlUnits, EstimatesDoNotDependOnTheTraitsUnits) {
    const Problem& p = units_problem();
    struct Scale {
        double c, offset;
    };
    const Scale scales[] = {{1e-6, 0.0}, {1e-3, 0.0}, {1e3, 0.0}, {1e6, 0.0}, {1.0, 1e9}};
    for (const Engine& e : engines()) {
        TempLog t0;
        const MultiComponentREMLResult base = e.fit(p.kernels, p.X, p.y, t0.log);
        ASSERT_TRUE(base.converged) << e.name;
        for (const Scale& s : scales) {
            const std::string what = std::string(e.name) + " y x " + detail::general_text(s.c, 3) + " + " +
                                     detail::general_text(s.offset, 3);
            const Eigen::VectorXd y = (s.c * p.y).array() + s.offset;
            TempLog t;
            const MultiComponentREMLResult r = e.fit(p.kernels, p.X, y, t.log);
            expect_same_fit(r, base, Eigen::VectorXd::Constant(3, s.c * s.c), e, what);
            for (int k = 0; k < 2; ++k) EXPECT_NEAR(r.h2[k], base.h2[k], e.share_tol) << what << " h2 " << k;
            EXPECT_NEAR(r.total_h2, base.total_h2, e.share_tol) << what;
            // log L(c y) = log L(y) - (n - p) log c.
            if (e.likelihood) {
                EXPECT_NEAR(r.logL, base.logL - (p.y.size() - p.X.cols()) * std::log(s.c),
                            1e-6 * std::fabs(base.logL) + 1e-3)
                    << what;
            }
        }
    }
}

// HE's coefficients are shares of a kernel as given (capped at 1), so a scaled
// kernel changes its share by definition; the REML engines alone are tested.
TEST(MultiRemlUnits, AScaledKernelMovesOnlyItsOwnVariance) {
    const Problem& p = units_problem();
    for (const Engine& e : engines()) {
        if (!e.likelihood) continue;
        TempLog t0;
        const MultiComponentREMLResult base = e.fit(p.kernels, p.X, p.y, t0.log);
        for (const double c : {1e-3, 1e3}) {
            std::vector<Eigen::MatrixXd> scaled = p.kernels;
            scaled[0] *= c;
            TempLog t;
            const MultiComponentREMLResult r = e.fit(scaled, p.X, p.y, t.log);
            expect_same_fit(r, base, vec({1.0 / c, 1.0, 1.0}), e,
                            std::string(e.name) + " kernel A x " + detail::general_text(c, 3));
            EXPECT_NEAR(r.logL, base.logL, 1e-6 * std::fabs(base.logL)) << e.name;
        }
    }
}

// The unscaled REML estimates against the independent profile maximum.
TEST(MultiRemlUnits, UnscaledEstimatesEqualTheProfileMaximum) {
    const Problem& p = units_problem();
    const Eigen::VectorXd best = reference::profile_reml_maximum(p.kernels, p.X, p.y, 8.0);
    for (const Engine& e : engines()) {
        if (e.oracle_tol <= 0.0) continue;
        TempLog t;
        const MultiComponentREMLResult r = e.fit(p.kernels, p.X, p.y, t.log);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(r.sigma[i], best[i], e.oracle_tol * best[i]) << e.name << " component " << i;
        // The stochastic log-likelihood within its Monte-Carlo error.
        const double logL_tol = r.mc_logL_se > 0.0 ? 4.0 * r.mc_logL_se : 1e-9 * std::fabs(r.logL);
        EXPECT_NEAR(r.logL, reference::dense_reml(p.kernels, p.X, p.y, r.sigma).logL, logL_tol) << e.name;
    }
}

}  // namespace

}  // namespace quennix
