// The sparse two-trait MME REML fit against independent optima: the dense
// two-trait Cholesky fit on complete records, and a Newton maximiser of the
// textbook dense REML written here when a third of the trait-2 records are
// missing; the same estimates in any units; and the iteration rules
// (convergence counted over three accepted iterations, a rejected iteration 2
// goes on, a later one ends the fit).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/errors.h"
#include "core/run_log.h"
#include "mme/bivar_mme_fixture.h"
#include "reml_bivariate/bivar_ebv.h"
#include "reml_bivariate/bivar_mme_fit.h"
#include "reml_bivariate/bivar_reml.h"
#include "test_util.h"

namespace quennix {
namespace {

using namespace testbivar;

BivarMMEFitResult fit_model(const BivarModel& m, const BivarMMEFitSettings& settings, Logger& log,
                            MMESolverBackend backend = MME_BACKEND_LDLT) {
    BivarSolvers s(m.Ainv, backend);
    return fit_bivariate_mme(m.pack, m.Ainv, s.Asolver, s.C, settings, log);
}

BivarMMEFitSettings exact_settings(StepMethod step = STEP_DEFAULT) {
    BivarMMEFitSettings s;
    s.trace_mode = TRACE_EXACT;
    s.step_method = step;
    s.max_iter = 60;
    return s;
}

// Entry k relative to its scale: variances to themselves, covariances to the
// geometric mean of their variances.
double relative_gap(const Eigen::VectorXd& a, const Eigen::VectorXd& b, int k) {
    double scale = std::abs(b(k));
    if (k == 2) scale = std::sqrt(b(0) * b(1));
    if (k == 5) scale = std::sqrt(b(3) * b(4));
    return std::abs(a(k) - b(k)) / scale;
}

// Newton steps on the dense REML with its exact score and observed-average
// information, halved until the log-likelihood rises, to a vanishing score.
Params2 dense_reml_maximum(const BivarModel& m, Params2 q) {
    const std::vector<Eigen::MatrixXd> K = bivar_kernels(m);
    const auto at = [&](const Params2& t) {
        Eigen::VectorXd sigma(7);
        sigma << params2_vector(t), 0.0;
        return reference::dense_reml(K, m.X, m.pack.y, sigma);
    };
    reference::DenseReml d = at(q);
    for (int it = 0; it < 100 && d.score.head(6).norm() > 1e-7; ++it) {
        const Eigen::VectorXd step = d.AI.topLeftCorner(6, 6).ldlt().solve(d.score.head(6));
        bool moved = false;
        double s = 1.0;
        for (int h = 0; h < 12 && !moved; ++h, s *= 0.5) {
            const Params2 t = params2_from_vector(params2_vector(q) + s * step);
            const bool pd = t.sa1 > 0 && t.sa2 > 0 && t.se1 > 0 && t.se2 > 0 && t.sa1 * t.sa2 > t.sa12 * t.sa12 &&
                            t.se1 * t.se2 > t.se12 * t.se12;
            if (!pd) continue;
            reference::DenseReml e = at(t);
            if (e.logL >= d.logL) {
                q = t;
                d = std::move(e);
                moved = true;
            }
        }
        if (!moved) break;
    }
    EXPECT_LT(d.score.head(6).norm(), 1e-6);
    return q;
}

TEST(BivarMMEFit, CompleteRecordsEqualTheDenseTwoTraitCholeskyFit) {
    const BivarModel m = make_bivar_model(300, 21, [](int, testped::FixtureDraws&) { return 0; });
    testutil::TempDir dir;
    Logger log(dir.file("fit.log"));
    for (StepMethod step : {STEP_DEFAULT, STEP_DOGLEG}) {
        const BivarMMEFitResult fit = fit_model(m, exact_settings(step), log);
        ASSERT_TRUE(fit.converged);
        ASSERT_TRUE(fit.se.ok);
        // The dense fit on the same records: A = inv(Ainv), each trait's own design.
        const int N = m.pack.N;
        Eigen::VectorXd y1(N), y2(N);
        Eigen::MatrixXd X1(N, 2), X2(N, 3);
        for (int a = 0; a < N; ++a) {
            const int i1 = m.pack.animal_rec1[a], i2 = m.pack.animal_rec2[a];
            y1(a) = m.pack.y(i1);
            y2(a) = m.pack.y(i2);
            X1.row(a) = m.X.row(i1).head(2);
            X2.row(a) = m.X.row(i2).tail(3);
        }
        const BivarREML dense(y1, y2, m.A, X1, X2, 200, 1e-8, false, nullptr);
        const BivarREMLResult d = dense.fit_full_dense(BIVAR_LABEL_CHOLESKY, true);
        ASSERT_TRUE(d.converged);
        const Eigen::VectorXd got = params2_vector(fit.params), want = Eigen::Map<const Eigen::VectorXd>(d.params.data(), 6);
        for (int k = 0; k < 6; ++k) EXPECT_LT(relative_gap(got, want, k), 1e-3) << "k=" << k << " step=" << step;
        EXPECT_NEAR(fit.logL - logdet_A(m), d.logL, 1e-6 * std::abs(d.logL));
    }
}

TEST(BivarMMEFit, MissingTraitTwoEqualsAnIndependentMaximumInAnyUnits) {
    // Trait 2 missing on a third of the animals, never trait 1.
    const auto pattern = [](int a, testped::FixtureDraws&) { return a % 3 == 1 ? 1 : 0; };
    const BivarModel m = make_bivar_model(120, 8, pattern);
    ASSERT_EQ(m.pack.n_only1, 40);
    const Params2 best = dense_reml_maximum(m, Params2{0.5, 0.3, 0.1, 1.0, 0.6, 0.1, true});
    const reference::DenseReml at_best = dense_bivar(m, best);
    testutil::TempDir dir;
    Logger log(dir.file("fit.log"));
    for (TraceMode mode : {TRACE_EXACT, TRACE_FDIFF}) {
        BivarMMEFitSettings settings = exact_settings();
        settings.trace_mode = mode;
        const BivarMMEFitResult fit = fit_model(m, settings, log);
        ASSERT_TRUE(fit.converged) << mode;
        const Eigen::VectorXd got = params2_vector(fit.params), want = params2_vector(best);
        for (int k = 0; k < 6; ++k) EXPECT_LT(relative_gap(got, want, k), 1e-3) << "k=" << k << " mode=" << mode;
        EXPECT_NEAR(fit.logL - logdet_A(m), at_best.logL, 1e-6 * std::abs(at_best.logL));
    }
    // Traits in other units: the same ratios, the variances in those units.
    const BivarMMEFitResult base = fit_model(m, exact_settings(), log);
    for (double scale : {1e4, 1e-4}) {
        const BivarModel u = make_bivar_model(120, 8, pattern, scale, 1.0 / scale);
        const BivarMMEFitResult fit = fit_model(u, exact_settings(), log);
        ASSERT_TRUE(fit.converged);
        const Eigen::VectorXd f = params2_vector(fit.params), b = params2_vector(base.params);
        const double c[6] = {scale * scale, 1 / (scale * scale), 1.0, scale * scale, 1 / (scale * scale), 1.0};
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(f(k) / c[k], b(k), 1e-7 * std::max(1.0, std::abs(b(k)))) << k;
        EXPECT_NEAR(fit.se.h2_1_se, base.se.h2_1_se, 1e-7);
        EXPECT_NEAR(fit.se.rG_se, base.se.rG_se, 1e-7);
        // log L moves by -(n_t - p_t) log(scale_t) for each trait.
        const double shift = -(u.pack.n_trait1 - 2) * std::log(scale) - (u.pack.n_trait2 - 3) * std::log(1 / scale);
        EXPECT_NEAR(fit.logL, base.logL + shift, 1e-7 * std::abs(base.logL));
    }
}

TEST(BivarMMEFit, IterationRules) {
    const BivarModel m = make_bivar_model(60, 11);
    testutil::TempDir dir;
    Logger log(dir.file("fit.log"));
    // Steps too small to move: three accepted iterations without change
    // converge, at iteration 4 (the start is iteration 1).
    BivarMMEFitSettings still = exact_settings();
    still.step0 = 1e-300;
    const BivarMMEFitResult s = fit_model(m, still, log);
    EXPECT_TRUE(s.converged);
    EXPECT_EQ(s.iterations, 4);
    ASSERT_EQ(s.records.size(), 3u);
    EXPECT_EQ(s.records.front().iter, 2);
    for (const auto& r : s.records) {
        EXPECT_TRUE(r.accepted);
        EXPECT_EQ(r.accepted_reason, "ai_halving");
        EXPECT_EQ(r.trust_radius, -1.0);
        EXPECT_EQ(r.probes_used, 0);
        EXPECT_TRUE(std::isnan(r.mc_score_se_max));
        EXPECT_EQ(r.trace_mode_effective, "exact MME trace");
    }
    EXPECT_EQ(s.reason, "relative log-likelihood convergence");

    // Steps against the AI direction never rise: iteration 2 is rejected and
    // the fit goes on; the rejection at iteration 3 ends it unconverged.
    BivarMMEFitSettings back = exact_settings();
    back.step0 = -1.0;
    const BivarMMEFitResult b = fit_model(m, back, log);
    EXPECT_FALSE(b.converged);
    EXPECT_EQ(b.iterations, 3);
    ASSERT_EQ(b.records.size(), 2u);
    for (const auto& r : b.records) {
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.accepted_reason, "rejected");
        EXPECT_EQ(r.dLogL, 0.0);
        EXPECT_EQ(r.step_norm, 0.0);
    }
    EXPECT_TRUE(b.reason.empty());

    // A real fit ends on three accepted iterations, the dogleg recording its radius.
    const BivarMMEFitResult d = fit_model(m, exact_settings(STEP_DOGLEG), log);
    ASSERT_TRUE(d.converged);
    ASSERT_GE(d.records.size(), 3u);
    for (std::size_t i = d.records.size() - 3; i < d.records.size(); ++i) EXPECT_TRUE(d.records[i].accepted);
    for (const auto& r : d.records) EXPECT_GT(r.trust_radius, 0.0);
    EXPECT_EQ(d.records.back().iter, d.iterations);
    EXPECT_EQ(d.records.back().step_method, "dogleg");
}

TEST(BivarMMEFit, MaxIterBelowThreeStillRunsIterationsTwoAndThree) {
    const BivarModel m = make_bivar_model(60, 11);
    testutil::TempDir dir;
    Logger log(dir.file("fit.log"));
    BivarMMEFitSettings s = exact_settings();
    s.max_iter = 1;
    const BivarMMEFitResult fit = fit_model(m, s, log);
    EXPECT_FALSE(fit.converged);
    EXPECT_EQ(fit.iterations, 3);
    EXPECT_EQ(fit.records.size(), 2u);
    log.stream.flush();
    EXPECT_NE(testutil::read_file(dir.file("fit.log")).find("REML did not satisfy convergence criteria after 3 iterations."),
              std::string::npos);
}


TEST(BivarMMEFit, CompleteRecordsBreedingValuesEqualTheDenseTwoTraitPrediction) {
    const BivarModel m = make_bivar_model(80, 4, [](int, testped::FixtureDraws&) { return 0; });
    const Params2 q{0.8, 0.4, 0.25, 1.2, 0.7, 0.2, true};
    const int N = m.pack.N;
    Eigen::VectorXd y1(N), y2(N);
    Eigen::MatrixXd X1(N, 2), X2(N, 3);
    std::vector<Eigen::Index> record_to_kinship(N);
    for (int a = 0; a < N; ++a) {
        const int i1 = m.pack.animal_rec1[a], i2 = m.pack.animal_rec2[a];
        y1(a) = m.pack.y(i1);
        y2(a) = m.pack.y(i2);
        X1.row(a) = m.X.row(i1).head(2);
        X2.row(a) = m.X.row(i2).tail(3);
        record_to_kinship[a] = a;
    }
    BivarREMLResult reml;
    reml.params = {q.sa1, q.sa2, q.sa12, q.se1, q.se2, q.se12};
    testutil::TempDir dir;
    Logger log(dir.file("ebv.log"));
    const BivarResult dense = getBivarEBV(record_to_kinship, m.A, X1, X2, y1, y2, reml, log, false);
    BivarSolvers s(m.Ainv, MME_BACKEND_LDLT);
    const BLUPSol2 blup = solve_blup_bi(m.Ainv, m.pack, q, s.C);
    ASSERT_TRUE(blup.ok);
    EXPECT_LT((blup.ebv1 - dense.ebv_trait1).norm(), 1e-8 * dense.ebv_trait1.norm());
    EXPECT_LT((blup.ebv2 - dense.ebv_trait2).norm(), 1e-8 * dense.ebv_trait2.norm());
    EXPECT_LT((blup.beta.head(2) - dense.fixed_trait1).norm(), 1e-8 * dense.fixed_trait1.norm());
    EXPECT_LT((blup.beta.tail(3) - dense.fixed_trait2).norm(), 1e-8 * dense.fixed_trait2.norm());
}

}  // namespace
}  // namespace quennix
