// The sparse repeated-records run in the model library: the fit and BLUP do
// not depend on the order of the IDs of the inverse, the result record's
// missing standard errors, a failed PCG score/AI retried once with raised
// caps that stay raised, and the dogleg's stop rule for a point no step
// improves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/errors.h"
#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "mme/repeat_mme_fixture.h"
#include "reml_maternal/repeat_mme_fit.h"
#include "reml_maternal/repeat_mme_run.h"
#include "test_util.h"

namespace quennix {
namespace repeat_mme_run_test {

using namespace testrepeat;

// The model is fitted twice, once as built and once with its IDs renumbered. Variances and logL
// have to agree directly, while per-animal results are compared through the permutation.
TEST(RepeatMMERun, EstimatesAndBreedingValuesIgnoreTheOrderOfTheIds) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    const RepeatModel m = make_repeat_model(60, 33);
    std::vector<int> perm(m.pack.N);
    std::iota(perm.begin(), perm.end(), 0);
    // Reversing and then rotating leaves no simple order behind. For N = 60, perm[i] = 59 - (i +
    // 11) % 60, so perm[0] = 48, perm[48] = 0 and perm[49] = 59.
    std::reverse(perm.begin(), perm.end());
    std::rotate(perm.begin(), perm.begin() + 11, perm.end());
    // perm[a] is the new position of animal a, which is why the checks below read index perm[a]
    // from the renumbered run and index a from the first.
    const RepeatModel p = renumbered(m, perm);

    const Repeat1MMEVariant variant = repeat1_repeatability_variant();
    Repeat1MMESettings settings;
    settings.trace_mode = TRACE_EXACT;
    settings.component_names = {"A", "PE"};
    const auto fit_and_predict = [&](const RepeatModel& model) {
        // Solvers are built afresh inside each call, so nothing factorised for one numbering can
        // reach the other. Within a call, the prediction reuses the s.C that the fit worked with.
        Solvers s(model.Ainv, MME_BACKEND_LDLT);
        Repeat1MMEFit fit = fit_repeat1_mme(variant, model.Ainv, s.Asolver, model.pack, s.C, settings, log);
        Repeat1MMEPrediction prediction = predict_repeat1_mme(variant, model.Ainv, model.pack, fit.params, s.C, true, log);
        return std::make_pair(fit, prediction);
    };
    const auto [fit, pred] = fit_and_predict(m);
    const auto [fit_p, pred_p] = fit_and_predict(p);
    ASSERT_TRUE(fit.result.converged);
    EXPECT_EQ(fit.result.method_label, "AI-REML-Dogleg, FULL Ainv + Z + PE [ldlt]");
    // The tolerance is relative and not zero: the two numberings sum and eliminate in different
    // orders, so rounding differs between the fits.
    EXPECT_LT((fit_p.result.sigma - fit.result.sigma).norm(), 1e-6 * fit.result.sigma.norm());
    EXPECT_NEAR(fit_p.result.logL, fit.result.logL, 1e-6 * std::fabs(fit.result.logL));
    ASSERT_TRUE(pred.reliability.ok && pred_p.reliability.ok);
    // One common scale serves all the effect checks, because a single breeding value can lie near
    // zero, where a tolerance relative to itself would be impossible to meet.
    const double scale = pred.blup.ebv.cwiseAbs().maxCoeff() + pred.blup.level_effects.cwiseAbs().maxCoeff();
    for (int a = 0; a < m.pack.N; ++a) {
        EXPECT_NEAR(pred_p.blup.ebv(perm[a]), pred.blup.ebv(a), 1e-6 * scale) << a;
        EXPECT_NEAR(pred_p.blup.level_effects(perm[a]), pred.blup.level_effects(a), 1e-6 * scale) << a;
        // A PEV is a positive variance, so each one can carry its own relative tolerance.
        EXPECT_NEAR(pred_p.reliability.pev_genetic(perm[a]), pred.reliability.pev_genetic(a),
                    1e-6 * pred.reliability.pev_genetic(a))
            << a;
        // The total for an animal adds its own level effect, which works because in this variant
        // level a and animal a share an index.
        EXPECT_NEAR(pred.effects.total_ebv(a), pred.blup.ebv(a) + pred.blup.level_effects(a), 1e-12 * scale);
    }
}

TEST(RepeatMMERun, DamIndexedRecordsMatchTheDenseModelHendersonAndTheDenseInverse) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    // 80 animals, one record per offspring, about 30 dams: unknown dams, dams
    // without records and dams that are offspring with records.
    const RepeatModel m = make_repeat_model(80, 5, false, true);
    // Guards the fixture: with only a few dams in use, the comparisons below would say little
    // about the second effect.
    ASSERT_GT(m.pack.used_levels.size(), 20u);
    const ParamsRepeat1 at{0.7, 0.3, 1.2, true};
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    const EvalResRepeat1 e = eval_reml_repeat_uni(m.Ainv, m.pack, at, s.C, false);
    ASSERT_TRUE(e.ok);
    const reference::DenseReml d = dense(m, at);
    // The two likelihoods differ by a term that depends on the model's A alone and not on the
    // variances, so it shifts logL without moving the optimum.
    EXPECT_NEAR(e.logL, d.logL + half_logdet_A(m), 1e-9 * std::fabs(d.logL));

    const Repeat1MMEPrediction pred =
        predict_repeat1_mme(repeat1_maternal_env_variant(), m.Ainv, m.pack, at, s.C, true, log);
    ASSERT_TRUE(pred.reliability.ok);
    // Generalised least squares through the explicit V: b solves X'V^-1X b = X'V^-1y, and r =
    // V^-1(y - Xb) then yields both sets of random effects.
    const Eigen::MatrixXd XtVX = m.X.transpose() * d.Vinv * m.X;
    const Eigen::VectorXd b = XtVX.ldlt().solve(m.X.transpose() * d.Vinv * m.pack.y);
    const Eigen::VectorXd r = d.Vinv * (m.pack.y - m.X * b);
    // Each BLUP is its variance times its covariance structure times the incidence transposed
    // times r. The second effect has no A because its levels are independent; a level without
    // records has a zero column in S, so its effect is exactly zero.
    const Eigen::VectorXd a = at.sa2 * m.A * m.Z.transpose() * r, c = at.spe2 * m.S.transpose() * r;
    EXPECT_LT((pred.blup.beta - b).norm(), 1e-8 * b.norm());
    EXPECT_LT((pred.blup.ebv - a).norm(), 1e-8 * a.norm());
    EXPECT_LT((pred.blup.level_effects - c).norm(), 1e-8 * c.norm());
    // PEVs: the diagonal of the inverse of Henderson's dense coefficient matrix.
    const int p = m.pack.p, N = m.pack.N;
    Eigen::MatrixXd W(m.pack.nobs, p + 2 * N);
    W << m.X, m.Z, m.S;
    // Dividing by se2 here puts the whole matrix on the variance scale, so the diagonal of its
    // inverse gives the PEVs with no further factor. Unknowns are ordered as p fixed effects, N
    // animals, N levels.
    Eigen::MatrixXd C = W.transpose() * W / at.se2;
    C.block(p, p, N, N) += Eigen::MatrixXd(m.Ainv) / at.sa2;
    // A level without records keeps only this term on its diagonal and nothing off it, so its PEV
    // is spe2 itself, 0.3 here.
    C.block(p + N, p + N, N, N).diagonal().array() += 1.0 / at.spe2;
    const Eigen::VectorXd pev = C.inverse().diagonal();
    for (int i = 0; i < N; ++i) {
        EXPECT_NEAR(pred.reliability.pev_genetic(i), pev(p + i), 1e-8 * pev(p + i)) << i;
        EXPECT_NEAR(pred.reliability.pev_second(i), pev(p + N + i), 1e-8 * pev(p + N + i)) << i;
    }
}

TEST(RepeatMMERun, FailuresOfTheFitAreNumericalFailuresNamingTheModel) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    const RepeatModel m = make_repeat_model(50, 9);
    Solvers s(m.Ainv, MME_BACKEND_PCG);
    s.C.pcg_maxit = 1;  // no solve with C converges
    Repeat1MMESettings settings;
    settings.trace_mode = TRACE_EXACT;
    try {
        fit_repeat1_mme(repeat1_maternal_env_variant(), m.Ainv, s.Asolver, m.pack, s.C, settings, log);
        // Without this line a call that throws nothing would let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Initial maternal-environment eval failed.");
    }
    // The variances are given directly, so the prediction is reached without a fit and its own
    // solve is what fails.
    try {
        predict_repeat1_mme(repeat1_repeatability_variant(), m.Ainv, m.pack, {0.7, 0.3, 1.2, true}, s.C, false, log);
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Repeatability BLUP solve failed.");
    }
}

TEST(RepeatMMERun, ResultRecordWithoutStandardErrorsAndAtTheBoundary) {
    MultiREMLFitState fit;
    fit.converged = false;
    fit.iterations = 50;
    struct Case {
        ParamsRepeat1 p;
        MMESolverBackend backend;
        std::string method;
        int flagged;  // the component at its boundary, -1 for none
    } cases[] = {
        {{1.0, 0.5, 2.0, true}, MME_BACKEND_PCG, "AI-REML-Dogleg, FULL Ainv + Z + C [pcg/slq]", -1},
        {{1.0, 1e-9, 2.0, true}, MME_BACKEND_LDLT, "AI-REML-Dogleg, FULL Ainv + Z + C [ldlt]", 1},
    };
    for (const Case& c : cases) {
        // The default-constructed SE pack stands for standard errors that could not be had; each
        // SE in the record must then be the NA marker and not a number.
        const MultiComponentREMLResult r = repeat1_result_record(repeat1_maternal_env_variant(), c.p, SEPackRepeat1{},
                                                                 fit, -10.0, c.backend, {"A", "MaternalEnv"});
        EXPECT_EQ(r.method_label, c.method);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.sigma_se(k), MULTI_REML_NA_SE);
        for (int k = 0; k < 2; ++k) EXPECT_EQ(r.h2_se(k), MULTI_REML_NA_SE);
        EXPECT_EQ(r.total_h2_se, MULTI_REML_NA_SE);
        // In the first case the total is 3.5, so h2(1) = 0.5 / 3.5 = 0.143 and total_h2 = 1.5 /
        // 3.5 = 0.429.
        const double total = c.p.sa2 + c.p.spe2 + c.p.se2;
        EXPECT_DOUBLE_EQ(r.h2(1), c.p.spe2 / total);
        EXPECT_DOUBLE_EQ(r.total_h2, (c.p.sa2 + c.p.spe2) / total);
        ASSERT_EQ(r.boundary_flags.size(), 3);
        // Flags follow the order sa2, spe2, se2. With spe2 = 1e-9 only index 1 is set.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(r.boundary_flags(k), k == c.flagged ? 1 : 0) << k;
        // The count stays at one in the boundary case too, so a component at its boundary is
        // reported by its flag and adds no warning.
        ASSERT_EQ(r.warnings.size(), 1u);  // not converged
    }
}

TEST(RepeatMMERun, FailedPcgScoreIsRetriedOnceWithRaisedCapsThatStay) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    const RepeatModel m = make_repeat_model(50, 9);
    Solvers s(m.Ainv, MME_BACKEND_PCG);
    // Two iterations cannot solve with Ainv to 1e-12: the Hutchinson products fail.
    s.Asolver.pcg_maxit = 2;
    s.C.pcg_maxit = 400;
    const ParamsRepeat1 at{0.6, 0.3, 1.2, true};
    const MultiREMLEvalCommon e = eval_repeat1_as_multi_common(TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, at, s.C, 8,
                                                               REPEAT1_FLOOR_FRACTION, log, "Repeatability", true);
    ASSERT_TRUE(e.ok);
    // The caps are changed in the caller's solver objects, and both rise although only the Ainv
    // cap was set too low.
    EXPECT_EQ(s.Asolver.pcg_maxit, raised_pcg_cap(2));
    EXPECT_EQ(s.C.pcg_maxit, raised_pcg_cap(400));
    EXPECT_EQ(e.score.size(), 3);
    EXPECT_TRUE(e.score.allFinite() && e.ai.allFinite());
    // The logger is still open, so the message may sit in a buffer; reading the file without
    // flushing could miss it.
    log.stream.flush();
    log.file.flush();
    EXPECT_NE(testutil::read_file(dir.file("log"))
                  .find("⚠️  Repeatability score/AI PCG solve failed; retrying with higher PCG iteration budget (Ainv 2 "
                        "-> 202, MME 400 -> 800).\n"),
              std::string::npos);
    // A second evaluation keeps the raised caps and needs no retry.
    const MultiREMLEvalCommon again = eval_repeat1_as_multi_common(
        TRACE_HUTCH, m.Ainv, s.Asolver, m.pack, at, s.C, 8, REPEAT1_FLOOR_FRACTION, log, "Repeatability", true);
    ASSERT_TRUE(again.ok);
    // Another retry would have lifted the cap beyond 202.
    EXPECT_EQ(s.Asolver.pcg_maxit, 202);
    // Exact equality holds because the first call's retry and this call run with the same random
    // probes and the same caps.
    EXPECT_EQ((again.score - e.score).norm(), 0.0);  // the same seeds
}

TEST(RepeatMMERun, APointNoStepImprovesIsConvergedOnlyWithASmallScore) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    // The scripted evaluator below supplies logL, score and AI, so the pack needs only var_y, and
    // the matrix and solvers stay empty.
    DataPackRepeat1 pack;
    pack.var_y = 2.0;
    SpMat Ainv;
    SparseInverseSolver As;
    CSolver C;
    const struct {
        double score;
        bool converged;
    } cases[] = {{1e-4, true}, {1.0, false}};
    for (const auto& c : cases) {
        const Eigen::Vector3d start(0.5, 0.4, 1.1);
        // Every trial point is worse than the start.
        const auto fit = run_repeat1_reml_dogleg(
            TRACE_EXACT, Ainv, As, pack, {start(0), start(1), start(2), true}, C, 50, 5, 1e-5, log, "Repeatability",
            [&](const ParamsRepeat1& p, bool ai) {
                MultiREMLEvalCommon e;
                e.ok = true;
                // The small radius recognises the start even if its coordinates pick up rounding
                // on the way through the optimiser.
                const bool at_start = (Eigen::Vector3d(p.sa2, p.spe2, p.se2) - start).norm() < 1e-12;
                e.logL = at_start ? -10.0 : -11.0;
                if (ai) {
                    // With an identity AI the Newton step equals the score: length 1.7e-4 in the
                    // first case and 1.7 in the second. Both promise a gain that the scripted
                    // logL, 1 lower everywhere else, refuses.
                    e.score = Eigen::Vector3d::Constant(c.score);
                    e.ai = Eigen::Matrix3d::Identity();
                }
                return e;
            });
        // Not converging is distinct from failing: ok stays true in both cases, since no
        // evaluation failed.
        EXPECT_TRUE(fit.ok);
        EXPECT_EQ(fit.converged, c.converged) << c.score;
        // The run must end by its stop rule and not by using up the 50 iterations.
        EXPECT_LT(fit.iterations, 50);
        // Rejected trial points must not leak into the result, so the estimate is still the start.
        EXPECT_LT((fit.sigma - start).norm(), 1e-12);
    }
}

}  // namespace repeat_mme_run_test
}  // namespace quennix
