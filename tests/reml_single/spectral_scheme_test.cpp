#include "reml_single/spectral_scheme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_util.h"

namespace quennix {

namespace {

// A concave quadratic log-likelihood; with AI equal to its curvature the AI
// step lands on the maximum at once.
struct Quadratic {
    Eigen::Vector2d best{0.8, 1.6};
    Eigen::Matrix2d H = (Eigen::Matrix2d() << 6.0, 1.0, 1.0, 3.0).finished();
    double logL(double a, double e) const {
        const Eigen::Vector2d d = Eigen::Vector2d(a, e) - best;
        return -10.0 - 0.5 * d.dot(H * d);
    }
    SpectralPoint at(double a, double e) const {
        SpectralPoint p;
        p.logL = logL(a, e);
        p.score = H * (best - Eigen::Vector2d(a, e));
        p.AI = H;
        return p;
    }
};

struct SchemeRun {
    SpectralFitResult fit;
    std::string log;
    int reports = 0;
};

SchemeRun run(const SpectralSchemeStyle& style, int max_iter, StepMethod method, const SpectralPointFunction& point,
              const SpectralLikelihood& trial, double a = 0.3, double e = 2.5) {
    testutil::TempDir dir;
    SchemeRun r;
    {
        Logger log(dir.file("t.log"));
        testing::internal::CaptureStdout();
        r.fit = run_spectral_ai_reml(log, style, a, e, 1e-10, max_iter, method, point, trial,
                                     [&](const SpectralFitResult&) { ++r.reports; });
        testing::internal::GetCapturedStdout();
        log.close();
    }
    r.log = testutil::read_file(dir.file("t.log"));
    return r;
}

TEST(SpectralScheme, ConvergesFromTheThirdRowWithStandardErrorsFromTheInverseAI) {
    Quadratic q;
    const auto point = [&](double a, double e) { return q.at(a, e); };
    const auto trial = [&](double a, double e, double& l) {
        l = q.logL(a, e);
        return true;
    };
    for (StepMethod m : {STEP_DEFAULT, STEP_LINE_SEARCH, STEP_DOGLEG}) {
        SCOPED_TRACE(m);
        const SchemeRun r = run(EIGEN_SCHEME_STYLE, 30, m, point, trial);
        ASSERT_TRUE(r.fit.converged) << r.log;
        EXPECT_EQ(r.reports, 1);
        EXPECT_EQ(r.fit.iterations, 3);  // never before the third row
        EXPECT_NEAR(r.fit.sigma_a2, 0.8, 1e-9);
        EXPECT_NEAR(r.fit.sigma_e2, 1.6, 1e-9);
        const Eigen::Matrix2d inv = q.H.inverse();
        EXPECT_NEAR(r.fit.se_sigma_a2, std::sqrt(inv(0, 0)), 1e-12);
        EXPECT_NEAR(r.fit.se_sigma_e2, std::sqrt(inv(1, 1)), 1e-12);
        const Eigen::Vector2d g = Eigen::Vector2d(1.6, -0.8) / (2.4 * 2.4);
        EXPECT_NEAR(r.fit.se_h2, std::sqrt(g.dot(inv * g)), 1e-12);
        EXPECT_NEAR(r.fit.h2, 0.8 / 2.4, 1e-9);
        EXPECT_NE(r.log.find("\n✓ Converged at iter 3\n"), std::string::npos);
        // First row: infinite change; the step column only for methods 1 and 2.
        EXPECT_NE(r.log.find("         inf"), std::string::npos);
        EXPECT_EQ(r.log.find(" step=") != std::string::npos, m != STEP_DEFAULT);
    }
}

TEST(SpectralScheme, TableLayoutOfEachMethod) {
    Quadratic q;
    const auto point = [&](double a, double e) { return q.at(a, e); };
    const auto trial = [&](double, double, double&) { return false; };
    const SchemeRun eig = run(EIGEN_SCHEME_STYLE, 5, STEP_DEFAULT, point, trial);
    EXPECT_EQ(eig.log.substr(0, eig.log.find("\n     1")),
              "\n🎯 Starting AI-REML iterations:\n"
              "  Iter            LogLik        sigma_a2        sigma_e2    ΔLogLik\n" +
                  std::string(68, '-'));
    EXPECT_NE(eig.log.find("\n     1          -11.5150        0.300000        2.500000         inf\n"),
              std::string::npos)
        << eig.log;
    const SchemeRun low = run(LOWRANK_SCHEME_STYLE, 5, STEP_DEFAULT, point, trial);
    EXPECT_EQ(low.log.substr(0, low.log.find("\n     1")),
              "\n🎯 Starting low-rank AI-REML iterations (v3):\n"
              "  Iter            LogLik      sigma_a2      sigma_e2      ΔLogLik\n" +
                  std::string(66, '-'));
    EXPECT_NE(low.log.find("\n     1          -11.5150        0.3000        2.5000           inf\n"),
              std::string::npos)
        << low.log;
}

TEST(SpectralScheme, EndingsWithoutConvergence) {
    Quadratic q;
    int calls = 0;
    // A log-likelihood that keeps rising never converges: the limit is at least 3.
    const auto rising = [&](double a, double e) {
        SpectralPoint p = q.at(a, e);
        p.logL = static_cast<double>(++calls);
        return p;
    };
    const auto refuse = [](double, double, double&) { return false; };
    for (int max_iter : {0, 1, 2}) {
        calls = 0;
        const SchemeRun r = run(LOWRANK_SCHEME_STYLE, max_iter, STEP_DEFAULT, rising, refuse);
        EXPECT_FALSE(r.fit.converged);
        EXPECT_EQ(r.fit.iterations, 3);
        EXPECT_NE(r.log.find("\n⚠️ Not converged within 3 iterations\n"), std::string::npos);
        EXPECT_TRUE(std::isnan(r.fit.se_sigma_a2) && std::isnan(r.fit.se_sigma_e2) && std::isnan(r.fit.se_h2));
        EXPECT_EQ(r.reports, 0);
    }

    // A refused selection ends the fit at once, at the point before the step,
    // naming the limit.
    const auto point = [&](double a, double e) { return q.at(a, e); };
    const SchemeRun failed = run(EIGEN_SCHEME_STYLE, 20, STEP_DOGLEG, point, refuse, 0.3, 2.5);
    EXPECT_FALSE(failed.fit.converged);
    EXPECT_EQ(failed.fit.iterations, 1);
    EXPECT_EQ(failed.fit.sigma_a2, 0.3);
    EXPECT_NE(failed.log.find("⚠️  Eigen REML dogleg step failed at iteration 1; keeping previous variance "
                              "components.\n     1"),
              std::string::npos);
    EXPECT_NE(failed.log.find(" step=1.000\n"), std::string::npos);
    EXPECT_NE(failed.log.find("\n⚠️  Not converged within 20 iterations\n"), std::string::npos);

    // A singular AI gives no finite step: not converged at the evaluated point,
    // even once the change in log-likelihood is small.
    const auto singular = [&](double a, double e) {
        SpectralPoint p = q.at(a, e);
        p.logL = -1.0;
        p.AI.setZero();
        return p;
    };
    for (StepMethod m : {STEP_DEFAULT, STEP_DOGLEG}) {
        const SchemeRun r = run(LOWRANK_SCHEME_STYLE, 20, m, singular, refuse, 0.3, 2.5);
        EXPECT_FALSE(r.fit.converged);
        EXPECT_EQ(r.fit.iterations, 1);
        EXPECT_EQ(r.fit.sigma_a2, 0.3);
        EXPECT_EQ(r.fit.sigma_e2, 2.5);
        EXPECT_NE(r.log.find("⚠️  Low-rank REML AI step is not finite at iteration 1"), std::string::npos);
    }

    // A log-likelihood that is not a number never counts as converged.
    const auto nan_logL = [&](double a, double e) {
        SpectralPoint p = q.at(a, e);
        p.logL = std::numeric_limits<double>::quiet_NaN();
        return p;
    };
    const SchemeRun nan_run = run(EIGEN_SCHEME_STYLE, 4, STEP_DEFAULT, nan_logL, refuse);
    EXPECT_FALSE(nan_run.fit.converged);
    EXPECT_EQ(nan_run.fit.iterations, 4);
}

TEST(SpectralScheme, LegacyUpdateHalvesInsteadOfGoingNonPositiveAndKeepsTheFloor) {
    // The maximum has a negative sigma_a2: the update halves it each time.
    Quadratic q;
    q.best = Eigen::Vector2d(-1.0, 1.6);
    const auto point = [&](double a, double e) { return q.at(a, e); };
    const auto refuse = [](double, double, double&) { return false; };
    const SchemeRun r = run(EIGEN_SCHEME_STYLE, 3, STEP_DEFAULT, point, refuse, 0.4, 1.6);
    EXPECT_NE(r.log.find("\n     2 "), std::string::npos);
    EXPECT_NE(r.log.find("        0.200000        1.600000"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("        0.100000        1.600000"), std::string::npos) << r.log;
}

TEST(SpectralScheme, FloorAndStepLabels) {
    EXPECT_EQ(spectral_variance_floor(2.0), 2e-10);
    EXPECT_EQ(spectral_variance_floor(0.01), 1e-12);
    EXPECT_EQ(spectral_variance_floor(std::nan("")), 1e-12);
    EXPECT_STREQ(spectral_step_method_label(STEP_DEFAULT), "default-ai (legacy AI update with positive clipping)");
    EXPECT_STREQ(spectral_step_method_label(STEP_DOGLEG), "dogleg");
    EXPECT_STREQ(spectral_step_method_label(static_cast<StepMethod>(9)), "default");
}

}  // namespace

}  // namespace quennix
