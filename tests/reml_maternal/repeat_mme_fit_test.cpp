// The dogleg REML of the MME model with a second random effect: a scripted
// quadratic log-likelihood for the stop rules and floors, and the real model
// whose optimum must be a stationary point of the dense textbook REML and must
// not move when the records are reordered.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/run_log.h"
#include "mme/repeat_mme_fixture.h"
#include "reml_maternal/repeat_mme_fit.h"
#include "test_util.h"

namespace quennix {
namespace {

using namespace testrepeat;

// L = -0.5 (s - s*)' H (s - s*): score H (s* - s), AI H.
struct Quadratic {
    Eigen::Vector3d target;
    Eigen::Matrix3d H;
    int calls = 0;
    MultiREMLEvalCommon operator()(const ParamsRepeat1& p, bool want_ai) {
        ++calls;
        const Eigen::Vector3d s(p.sa2, p.spe2, p.se2), d = s - target;
        MultiREMLEvalCommon e;
        e.ok = true;
        e.logL = -100.0 - 0.5 * d.dot(H * d);
        if (want_ai) {
            e.score = -H * d;
            e.ai = H;
        }
        return e;
    }
};

TEST(RepeatMMEFit, ScriptedQuadraticConvergesAndHoldsTheFloor) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    DataPackRepeat1 pack;
    pack.var_y = 2.0;
    SpMat Ainv;
    SparseInverseSolver As;
    CSolver C;
    Eigen::Matrix3d H;
    H << 40, 5, 2, 5, 30, 3, 2, 3, 80;
    struct Case {
        Eigen::Vector3d target;
        bool at_floor;  // the optimum of sa2 lies below zero
    } cases[] = {{Eigen::Vector3d(0.6, 0.3, 1.1), false}, {Eigen::Vector3d(-0.5, 0.4, 1.2), true}};
    for (const Case& c : cases) {
        Quadratic q{c.target, H};
        const auto fit = run_repeat1_reml_dogleg(TRACE_EXACT, Ainv, As, pack, {0.2, 0.2, 1.0, true}, C, 50, 5,
                                                 repeat1_active_threshold(pack.var_y), log, "Repeatability",
                                                 [&q](const ParamsRepeat1& p, bool ai) { return q(p, ai); });
        EXPECT_TRUE(fit.ok);
        EXPECT_TRUE(fit.converged);
        EXPECT_EQ(fit.label, "repeat1");
        ASSERT_EQ(fit.sigma.size(), 3);
        ASSERT_FALSE(fit.trace.empty());
        EXPECT_EQ(fit.trace.front().iter, 1);
        if (!c.at_floor) {
            EXPECT_LT((fit.sigma - c.target).norm(), 1e-3);
        } else {
            // sa2 held at its floor, the others at their conditional optimum.
            EXPECT_LE(fit.sigma(0), repeat1_active_threshold(pack.var_y));
            const Eigen::Matrix2d Hf = H.bottomRightCorner(2, 2);
            const Eigen::Vector2d rest =
                c.target.tail(2) - Hf.ldlt().solve(H.block(1, 0, 2, 1) * (fit.sigma(0) - c.target(0)));
            EXPECT_LT((fit.sigma.tail(2) - rest).norm(), 1e-3);
        }
    }
    // A failed evaluation with AI fails the fit.
    int n = 0;
    const auto failing = run_repeat1_reml_dogleg(
        TRACE_EXACT, Ainv, As, pack, {0.2, 0.2, 1.0, true}, C, 50, 5, 1e-5, log, "Repeatability",
        [&n](const ParamsRepeat1&, bool ai) {
            MultiREMLEvalCommon e;
            e.ok = !ai || n++ == 0;
            e.logL = -1.0;
            if (ai && e.ok) {
                e.score = Eigen::Vector3d(1, 1, 1);
                e.ai = Eigen::Matrix3d::Identity();
            }
            return e;
        });
    EXPECT_FALSE(failing.ok);
}

TEST(RepeatMMEFit, AComponentWhoseNewtonStepLeavesTheFloorIsHeldDespiteAnUpwardScore) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    DataPackRepeat1 pack;
    pack.var_y = 2.0;
    SpMat Ainv;
    SparseInverseSolver As;
    CSolver C;
    // sa2 and spe2 strongly confounded, the optimum of sa2 below zero: from sa2
    // near its floor the score of sa2 is upward while its Newton step is down.
    Eigen::Matrix3d H;
    H << 4, 3, 0, 3, 4, 0, 0, 0, 1;
    Quadratic q{Eigen::Vector3d(-0.5, 2.0, 1.0), H};
    const auto fit = run_repeat1_reml_dogleg(TRACE_EXACT, Ainv, As, pack, {1e-6, 1.0, 1.0, true}, C, 50, 5,
                                             repeat1_active_threshold(pack.var_y), log, "Repeatability",
                                             [&q](const ParamsRepeat1& p, bool ai) { return q(p, ai); });
    ASSERT_TRUE(fit.ok);
    EXPECT_TRUE(fit.converged);
    EXPECT_LT(fit.iterations, 12);
    // The optimum on sa2 = 0: spe2 = 2 - (3/4)(0 + 0.5).
    EXPECT_LE(fit.sigma(0), repeat1_active_threshold(pack.var_y));
    EXPECT_NEAR(fit.sigma(1), 1.625, 1e-4);
    EXPECT_NEAR(fit.sigma(2), 1.0, 1e-4);
}

TEST(RepeatMMEFit, FloorsFollowThePhenotypicVariance) {
    const struct {
        double vy, fe, fg;
    } cases[] = {{1e-7, 1e-12, 1e-12}, {5e-6, 5e-12, 1e-12}, {2.0, 2e-6, 2e-7}};
    for (const auto& c : cases) {
        const Repeat1Floors f = repeat1_driver_floors(c.vy);
        EXPECT_DOUBLE_EQ(f.fe, c.fe) << c.vy;
        EXPECT_DOUBLE_EQ(f.fg, c.fg) << c.vy;
    }
    EXPECT_DOUBLE_EQ(repeat1_active_threshold(2.0), 2e-5);
}

TEST(RepeatMMEFit, TraceRowsAndRatios) {
    testutil::TempDir dir;
    const std::string path = dir.file("log");
    {
        Logger log(path);
        MultiREMLFitState fit;
        RemlIterationRecord r;
        r.iter = 1;
        r.logL = -12.5;
        r.sigma = Eigen::Vector3d(1, 1, 2);
        r.dLogL = 0.5;
        r.score_norm = 3.0;
        fit.trace.push_back(r);
        r.iter = 2;
        fit.trace.push_back(r);
        log_repeat1_trace(log, fit, repeat1_repeatability_ratio);
        log.close();
    }
    const std::string text = testutil::read_file(path);
    EXPECT_NE(text.find("     1        -12.500      1.0000      1.0000      2.0000    0.5000           -    0.000    3.00e+00        0\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("     2        -12.500      1.0000      1.0000      2.0000    0.5000    5.00e-01"), std::string::npos);
    EXPECT_DOUBLE_EQ(repeat1_maternal_env_ratio(Eigen::Vector3d(1, 1, 2)), 0.25);
}

// The fit on the real model: exact traces under LDLT.
MultiREMLFitState fit_model(const RepeatModel& m, Logger& log, MMESolverBackend backend = MME_BACKEND_LDLT) {
    Solvers s(m.Ainv, backend);
    ParamsRepeat1 start = enforce_pd_params_repeat1(init_params_repeat1(m.pack, log), 1e-6, m.pack.var_y);
    return run_repeat1_reml_dogleg(TRACE_EXACT, m.Ainv, s.Asolver, m.pack, start, s.C, 50, 5,
                                   repeat1_active_threshold(m.pack.var_y), log, "Repeatability");
}

TEST(RepeatMMEFit, OptimumIsStationaryForTheDenseRemlAndIgnoresRecordOrder) {
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    const RepeatModel m = make_repeat_model(60, 21);
    const MultiREMLFitState fit = fit_model(m, log);
    ASSERT_TRUE(fit.ok);
    EXPECT_TRUE(fit.converged);
    const ParamsRepeat1 at{fit.sigma(0), fit.sigma(1), fit.sigma(2), true};
    const reference::DenseReml d = dense(m, at);
    // The Newton step of the dense REML from the optimum is negligible.
    const Eigen::Vector3d newton = d.AI.ldlt().solve(d.score);
    for (int k = 0; k < 3; ++k) {
        if (fit.sigma(k) > repeat1_active_threshold(m.pack.var_y)) {
            EXPECT_LT(std::abs(newton(k)), 1e-3 * fit.sigma.sum()) << k;
        }
    }
    EXPECT_NEAR(fit.logL, d.logL + half_logdet_A(m), 1e-8 * std::abs(d.logL));

    // The same records in another order.
    RepeatModel shuffled = m;
    std::vector<int> order(m.pack.nobs);
    std::iota(order.begin(), order.end(), 0);
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 7, order.end());
    DataPackRepeat1& pk = shuffled.pack;
    Eigen::MatrixXd X(m.pack.nobs, m.pack.p);
    for (int r = 0; r < m.pack.nobs; ++r) {
        pk.rec_animal[r] = m.pack.rec_animal[order[r]];
        pk.rec_level[r] = m.pack.rec_level[order[r]];
        pk.y(r) = m.pack.y(order[r]);
        X.row(r) = m.X.row(order[r]);
    }
    pk.X = X.sparseView(0.0, 0.0);
    pk.X.makeCompressed();
    const MultiREMLFitState again = fit_model(shuffled, log);
    ASSERT_TRUE(again.ok);
    EXPECT_LT((again.sigma - fit.sigma).norm(), 1e-6 * fit.sigma.norm());
    EXPECT_NEAR(again.logL, fit.logL, 1e-6 * std::abs(fit.logL));
}

}  // namespace
}  // namespace quennix
