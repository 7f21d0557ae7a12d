#include "reml_single/spectral_scheme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "reml_single/dense_single_result.h"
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
              const SpectralLikelihood& trial, double a = 0.3, double e = 2.5,
              const SpectralScale& scale = SpectralScale{1e-10, 1.0, 1.0}) {
    testutil::TempDir dir;
    SchemeRun r;
    {
        Logger log(dir.file("t.log"));
        testing::internal::CaptureStdout();
        r.fit = run_spectral_ai_reml(log, style, a, e, scale, max_iter, method, point, trial,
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
    const auto trial = [&](double a, double e, double& l) {
        l = q.logL(a, e);
        return true;
    };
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
    const auto higher = [](double, double, double& l) {
        l = 1e9;
        return true;
    };
    for (int max_iter : {0, 1, 2}) {
        calls = 0;
        const SchemeRun r = run(LOWRANK_SCHEME_STYLE, max_iter, STEP_DEFAULT, rising, higher);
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
    for (StepMethod m : {STEP_DEFAULT, STEP_DOGLEG}) {
        const SchemeRun nan_run = run(EIGEN_SCHEME_STYLE, 4, m, nan_logL, higher);
        EXPECT_FALSE(nan_run.fit.converged);
        EXPECT_EQ(nan_run.fit.iterations, 1);  // no step climbs from a point without a log-likelihood
    }
}

TEST(SpectralScheme, LegacyUpdateHalvesInsteadOfGoingNonPositiveAndKeepsTheFloor) {
    // The maximum has a negative sigma_a2: the update halves it each time.
    Quadratic q;
    q.best = Eigen::Vector2d(-1.0, 1.6);
    const auto point = [&](double a, double e) { return q.at(a, e); };
    const auto trial = [&](double a, double e, double& l) {
        l = q.logL(a, e);
        return true;
    };
    const SchemeRun r = run(EIGEN_SCHEME_STYLE, 3, STEP_DEFAULT, point, trial, 0.4, 1.6);
    EXPECT_NE(r.log.find("\n     2 "), std::string::npos);
    EXPECT_NE(r.log.find("        0.200000        1.600000"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("        0.100000        1.600000"), std::string::npos) << r.log;
}

// The legacy update trusts the AI matrix as a model of the likelihood. Here it
// is a poor one (a hundred times too flat), so the full AI step overshoots far
// past the maximum; the update must not take it.
TEST(SpectralScheme, LegacyUpdateNeverTakesAStepThatLowersTheLikelihood) {
    Quadratic q;
    const auto flat_ai = [&](double a, double e) {
        SpectralPoint p = q.at(a, e);
        p.AI /= 100.0;
        return p;
    };
    int evaluations = 0;
    const auto trial = [&](double a, double e, double& l) {
        ++evaluations;
        l = q.logL(a, e);
        return true;
    };
    const SchemeRun r = run(EIGEN_SCHEME_STYLE, 200, STEP_DEFAULT, flat_ai, trial, 0.3, 2.5);
    ASSERT_TRUE(r.fit.converged) << r.log;
    EXPECT_NEAR(r.fit.sigma_a2, 0.8, 1e-2);
    EXPECT_NEAR(r.fit.sigma_e2, 1.6, 1e-2);
    EXPECT_GT(evaluations, 0);
    // Every row's log-likelihood is at least the one before it.
    double previous = -1e300;
    std::istringstream lines(r.log);
    int rows = 0;
    for (std::string line; std::getline(lines, line);) {
        // Rows begin with the iteration number right-aligned in six columns.
        if (line.size() < 24 || line[5] < '0' || line[5] > '9' || line.find("LogLik") != std::string::npos) continue;
        const double logL = std::stod(line.substr(6, 18));
        EXPECT_GE(logL, previous - 1e-8) << line;
        previous = logL;
        ++rows;
    }
    EXPECT_EQ(rows, r.fit.iterations);

    // A step that no fraction can make climb ends the fit at the current point.
    const auto falling = [](double, double, double& l) {
        l = -1e6;
        return true;
    };
    const SchemeRun stuck = run(EIGEN_SCHEME_STYLE, 20, STEP_DEFAULT, flat_ai, falling, 0.3, 2.5);
    EXPECT_FALSE(stuck.fit.converged);
    EXPECT_FALSE(stuck.fit.runaway);
    EXPECT_EQ(stuck.fit.sigma_a2, 0.3);
    EXPECT_EQ(stuck.fit.sigma_e2, 2.5);
    EXPECT_NE(stuck.log.find("⚠️  Eigen REML AI step lowers the log-likelihood at iteration 1 and no shorter step "
                             "climbs; keeping previous variance components.\n     1"),
              std::string::npos)
        << stuck.log;
}

// A likelihood that keeps rising with sigma_a2 (as a poor model can make it
// look) takes the components past any plausible size: the fit ends there, not
// converged and not valid.
TEST(SpectralScheme, RunawayComponentsEndTheFitAsNotValid) {
    Quadratic q;
    q.best = Eigen::Vector2d(1e9, 1.6);
    const auto point = [&](double a, double e) { return q.at(a, e); };
    const auto trial = [&](double a, double e, double& l) {
        l = q.logL(a, e);
        return true;
    };
    for (StepMethod m : {STEP_DEFAULT, STEP_DOGLEG}) {
        SCOPED_TRACE(m);
        // var(y) 2 and a mean eigenvalue 1: anything past 2e6 is no optimum of these data.
        const SchemeRun r = run(LOWRANK_SCHEME_STYLE, 200, m, point, trial, 0.3, 2.5, SpectralScale{1e-10, 2.0, 1.0});
        EXPECT_FALSE(r.fit.converged);
        EXPECT_TRUE(r.fit.runaway);
        EXPECT_EQ(r.reports, 0);
        EXPECT_GT(r.fit.sigma_a2 + r.fit.sigma_e2, 2e6) << r.log;
        EXPECT_NE(r.log.find("⚠️  Low-rank REML variance components ran away after "), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("\n⚠️ Not converged within 200 iterations\n"), std::string::npos);
        const DenseSingleVarianceRecord record = spectral_fit_record(r.fit);
        EXPECT_FALSE(record.valid);
        EXPECT_FALSE(record.converged);
    }
    // Start values that are already absurd are never iterated on.
    const SchemeRun start = run(EIGEN_SCHEME_STYLE, 20, STEP_DEFAULT, point, trial, 1e7, 1.0,
                                SpectralScale{1e-10, 2.0, 1.0});
    EXPECT_TRUE(start.fit.runaway);
    EXPECT_EQ(start.fit.iterations, 0);
    EXPECT_EQ(start.log.find("\n     1 "), std::string::npos);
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
