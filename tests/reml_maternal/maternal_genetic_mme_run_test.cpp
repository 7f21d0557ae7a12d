// The sparse correlated maternal-genetic run in the model library: the fit in
// other units of the trait (variances by c^2, shares and r_am unchanged, logL
// shifted by -(n - p) log c) and with the records and animals in another order,
// the result record's flags and missing standard errors, and the failures that
// end the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/errors.h"
#include "core/run_log.h"
#include "mme/repeat_mme_fixture.h"
#include "reml_maternal/maternal_genetic_mme_run.h"
#include "test_util.h"

namespace quennix {
namespace maternal_genetic_mme_run_test {

using namespace testrepeat;

RepeatModel maternal_model() {
    RepeatModel m = make_repeat_model(70, 21, true, true);
    // Records are drawn into the model already built, so this must follow its construction. The
    // fixed seeds give each test the same data.
    draw_maternal_genetic_records(m, 99);
    return m;
}

// Both halves of one run are kept together, because the prediction is made at the parameters the
// fit ended with.
struct MgRun {
    MaternalGeneticMMEFit fit;
    MaternalGeneticMMEPrediction prediction;
};

MgRun fit_and_predict(const RepeatModel& m, TraceMode mode = TRACE_FDIFF) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    MaternalGeneticMMESettings settings;
    settings.trace_mode = mode;
    settings.component_names = {"ped", "MaternalGenetic"};
    MgRun r;
    // The data are standardised once and the same object goes to the fit and to the prediction, so
    // both work on the same scale. The fit also receives the original pack.
    const MaternalGeneticMMEData data = standardise_maternal_genetic_pack(m.pack);
    r.fit = fit_maternal_genetic_corr_mme(m.Ainv, s.Asolver, m.pack, data, s.C, settings, log);
    r.prediction = predict_maternal_genetic_corr_mme(m.Ainv, data, r.fit.params, s.C, true, log);
    return r;
}

TEST(MaternalGeneticMMERun, UnitsOfTheTraitScaleVariancesAndBreedingValuesOnly) {
    const RepeatModel m = maternal_model();
    const MgRun ref = fit_and_predict(m);
    ASSERT_TRUE(ref.fit.result.converged);
    const double n_minus_p = m.pack.nobs - m.pack.p;
    for (const double c : {1e4, 1e-4}) {
        RepeatModel scaled = m;
        scaled.pack.y *= c;
        // The pack stores var_y apart from y, so it has to be scaled by hand. With c = 1e4 it
        // grows by 1e8, and a stale value would describe another trait.
        scaled.pack.var_y *= c * c;
        const MgRun got = fit_and_predict(scaled);
        const MultiComponentREMLResult& a = got.fit.result;
        const MultiComponentREMLResult& b = ref.fit.result;
        EXPECT_EQ(a.converged, b.converged) << c;
        // The restricted likelihood is a density in n - p dimensions, so stretching y by c divides
        // it by c^(n-p). For c = 1e4 the log-likelihood drops by 9.21 per degree of freedom.
        EXPECT_NEAR(a.logL, b.logL - n_minus_p * std::log(c), 1e-8 * std::abs(b.logL)) << c;
        // A covariance may lie close to zero, where a relative tolerance of its own would be
        // meaningless. It is measured against sqrt(sa2 sm2) instead.
        const double size = std::sqrt(b.sigma(0) * b.sigma(1));
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(a.sigma(k) / (c * c), b.sigma(k), 1e-5 * (k == 2 ? size : b.sigma(k))) << c << " " << k;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.h2(k), b.h2(k), 1e-5) << c << " " << k;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(a.sigma_se(k) / (c * c), b.sigma_se(k), 1e-3 * b.sigma_se(k)) << k;
        const Eigen::VectorXd& ed = got.prediction.blup.ebv_direct;
        // Breeding values carry the unit of the trait and are divided by c, not c^2. The
        // reliabilities below are ratios and are compared unscaled.
        EXPECT_LT((ed / c - ref.prediction.blup.ebv_direct).norm(), 1e-4 * ref.prediction.blup.ebv_direct.norm()) << c;
        EXPECT_LT((got.prediction.reliability.rel_second - ref.prediction.reliability.rel_second).norm(),
                  1e-4 * ref.prediction.reliability.rel_second.norm())
            << c;
    }
}

TEST(MaternalGeneticMMERun, RecordAndAnimalOrderDoNotMatter) {
    const RepeatModel m = maternal_model();
    const MgRun ref = fit_and_predict(m);
    // Animal a renumbered to perm[a], then the records reversed and rotated.
    const int N = m.pack.N, n = m.pack.nobs;
    std::vector<int> perm(N), order(n);
    std::iota(perm.begin(), perm.end(), 0);
    // With 70 animals the reversal and the rotation by 13 send animal 0 to 56 and animal 57 to 69,
    // so the numbering no longer follows the original order.
    std::reverse(perm.begin(), perm.end());
    std::rotate(perm.begin(), perm.begin() + 13, perm.end());
    std::iota(order.begin(), order.end(), 0);
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 7, order.end());
    const RepeatModel q = renumbered(m, perm);
    RepeatModel p = q;
    // The reference makes the edits below go straight into p, while q keeps the old record order
    // as the source. Only the pack is reordered: the dense matrices of p stay as they were, which
    // is enough because fit_and_predict reads just Ainv and the pack.
    DataPackRepeat1& pk = p.pack;
    Eigen::MatrixXd X(n, q.X.cols());
    for (int r = 0; r < n; ++r) {
        const int from = order[r];
        pk.rec_animal[r] = q.pack.rec_animal[from];
        pk.rec_level[r] = q.pack.rec_level[from];
        pk.y(r) = q.pack.y(from);
        X.row(r) = q.X.row(from);
    }
    // Zero reference and zero tolerance drop exact zeros only, so small covariate values survive.
    pk.X = X.sparseView(0.0, 0.0);
    pk.X.makeCompressed();
    // The order of first appearance follows the records.
    pk.used_animals.clear();
    pk.used_levels.clear();
    std::vector<bool> seen_animal(N, false), seen_level(N, false);
    // Negative codes mean no valid animal or no dam. They are tested before being used as an index
    // and do not enter the lists.
    for (int r = 0; r < n; ++r) {
        const std::int32_t a = pk.rec_animal[r], d = pk.rec_level[r];
        if (a >= 0 && !seen_animal[a]) seen_animal[a] = true, pk.used_animals.push_back(a);
        if (d >= 0 && !seen_level[d]) seen_level[d] = true, pk.used_levels.push_back(d);
    }
    const MgRun got = fit_and_predict(p);
    // The same number of iterations shows that the optimiser took the same path, not merely that
    // it ended nearby.
    EXPECT_EQ(got.fit.result.iterations, ref.fit.result.iterations);
    EXPECT_NEAR(got.fit.result.logL, ref.fit.result.logL, 1e-9 * std::abs(ref.fit.result.logL));
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(got.fit.result.sigma(k), ref.fit.result.sigma(k), 1e-6 * ref.fit.result.sigma.norm()) << k;
    for (int a = 0; a < N; ++a) {
        // Results of animal a are found at perm[a] in the renumbered run.
        EXPECT_NEAR(got.prediction.blup.ebv_direct(perm[a]), ref.prediction.blup.ebv_direct(a), 1e-6) << a;
        EXPECT_NEAR(got.prediction.blup.ebv_maternal(perm[a]), ref.prediction.blup.ebv_maternal(a), 1e-6) << a;
        EXPECT_NEAR(got.prediction.reliability.pev_second(perm[a]), ref.prediction.reliability.pev_second(a), 1e-6)
            << a;
    }
}

TEST(MaternalGeneticMMERun, ResultRecordFlagsAndMissingStandardErrors) {
    // No model is fitted here: the state is filled by hand so that the record's own rules can be
    // tested. The unconverged flag is what calls for the extra warning.
    MultiREMLFitState fit;
    fit.converged = false;
    fit.iterations = 50;
    MaternalGeneticMMESettings settings;
    settings.component_names = {"ped", "MaternalGenetic"};
    settings.data_warnings = {"few dams", "3 records have zero maternal-genetic incidence"};
    struct Case {
        const char* what;
        MaternalGeneticCovarianceParams p;
        MMESolverBackend backend;
        std::vector<int> flags;
    };
    const double bound = 0.999 * std::sqrt(0.5 * 0.8);
    const std::vector<Case> cases = {
        {"interior", {0.5, 0.8, 0.1, 1.0, true}, MME_BACKEND_PCG, {0, 0, 0, 0}},
        {"sam at its negative bound", {0.5, 0.8, -bound, 1.0, true}, MME_BACKEND_LDLT, {0, 0, 1, 0}},
        {"sm2 on its floor", {0.5, 1e-9, 0.0, 1.0, true}, MME_BACKEND_LDLT, {0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        // The standard-error pack is left at its defaults, and every standard error must then come
        // out as the NA marker instead of a number that looks real.
        const MultiComponentREMLResult r = maternal_genetic_corr_result_record(
            c.p, MaternalGeneticCovarianceSEPack{}, fit, -10.0, c.backend, settings);
        EXPECT_EQ(r.method_label, std::string("AI-REML-Dogleg correlated, FULL Ainv + Za + Zm [") +
                                      (c.backend == MME_BACKEND_PCG ? "pcg/slq]" : "ldlt]"))
            << c.what;
        ASSERT_EQ(r.sigma.size(), 4);
        ASSERT_EQ(r.sigma_se.size(), 4);
        ASSERT_EQ(r.h2_se.size(), 3);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(r.sigma_se(k), MULTI_REML_NA_SE) << c.what;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.h2_se(k), MULTI_REML_NA_SE) << c.what;
        EXPECT_EQ(r.total_h2_se, MULTI_REML_NA_SE);
        // Shares of sa2 + sm2 + se2: the covariance is not part of the total.
        const double T = c.p.sa2 + c.p.sm2 + c.p.se2;
        // In the interior case T = 0.5 + 0.8 + 1.0 = 2.3, so the direct share is 0.217 and the
        // total 0.565. The third entry is not a share but the correlation, 0.1 / sqrt(0.4) =
        // 0.158.
        EXPECT_DOUBLE_EQ(r.h2(0), c.p.sa2 / T) << c.what;
        EXPECT_DOUBLE_EQ(r.h2(2), c.p.sam / std::sqrt(c.p.sa2 * c.p.sm2)) << c.what;
        EXPECT_DOUBLE_EQ(r.total_h2, (c.p.sa2 + c.p.sm2) / T) << c.what;
        ASSERT_EQ(r.boundary_flags.size(), 4);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(r.boundary_flags(k), c.flags[k]) << c.what << " " << k;
        EXPECT_EQ(r.boundary, c.flags != std::vector<int>(4, 0)) << c.what;
        // One convergence warning comes first, followed by the two data warnings in their given
        // order.
        ASSERT_EQ(r.warnings.size(), 3u);
        EXPECT_EQ(r.warnings[0].rfind("REML did not satisfy convergence criteria; direct/maternal", 0), 0u);
        EXPECT_EQ(r.warnings[1], "few dams");
        EXPECT_EQ(r.component_names, settings.component_names);
    }
}

TEST(MaternalGeneticMMERun, FailuresOfTheFitAndTheBlupAreNumericalFailures) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    const RepeatModel m = maternal_model();
    // PCG is needed here, since the iteration limit set next has no meaning for a direct
    // factorisation.
    Solvers s(m.Ainv, MME_BACKEND_PCG);
    s.C.pcg_maxit = 1;  // no solve with C converges
    MaternalGeneticMMESettings settings;
    settings.trace_mode = TRACE_FDIFF;
    const MaternalGeneticMMEData data = standardise_maternal_genetic_pack(m.pack);
    try {
        fit_maternal_genetic_corr_mme(m.Ainv, s.Asolver, m.pack, data, s.C, settings, log);
        // Reached only if the fit returns normally. An exception of another type is not caught
        // below and fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Initial maternal-genetic eval failed.");
    }
    try {
        // The fit threw, so parameters are given by hand. Their G0 is positive definite, 0.7 x 0.3
        // = 0.21 against 0.01, so the error must come from the solve, still limited to one
        // iteration, and not from the guard.
        predict_maternal_genetic_corr_mme(m.Ainv, data, {0.7, 0.3, 0.1, 1.2, true}, s.C, false, log);
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Maternal-genetic BLUP solve failed.");
    }
}

}  // namespace maternal_genetic_mme_run_test
}  // namespace quennix
