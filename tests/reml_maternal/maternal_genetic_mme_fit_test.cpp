// The dogleg REML of the sparse correlated maternal-genetic model: a scripted
// quadratic log-likelihood for the covariance's bound, the active set and the
// stop rules, and the real model against the dense maternal-genetic REML over
// the same records with the kinship inv(Ainv).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>
#include <fstream>
#include <sstream>

#include "core/run_log.h"
#include "mme/repeat_mme_fixture.h"
#include "reml_maternal/maternal_genetic_mme_fit.h"
#include "reml_maternal/maternal_genetic_reml.h"
#include "reml_maternal/repeat_mme_fit.h"
#include "test_util.h"

namespace quennix {
namespace {

using namespace testrepeat;

// L = -0.5 (s - s*)' H (s - s*): score H (s* - s), AI H.
struct FourParameterQuadratic {
    // The maximiser s*, in the order sa2, sm2, sam, se2 that the trace's sigma also uses. H has to
    // be symmetric positive definite for s* to be a maximum; the full step inv(H) * score is then
    // s* - s, which lands on s* from any start when no bound interferes.
    Eigen::Vector4d target;
    Eigen::Matrix4d H;
    // Fails only the evaluations that ask for no AI matrix, which are the trial steps. The
    // evaluation opening an iteration asks for it and still succeeds.
    bool fail_trials = false;
    MultiREMLEvalCommon operator()(const MaternalGeneticCovarianceParams& p, bool want_ai) const {
        const Eigen::Vector4d d = Eigen::Vector4d(maternal_genetic_sigma(p)) - target;
        MultiREMLEvalCommon e;
        // Returned before ok is set, so the optimiser sees a failed evaluation.
        if (fail_trials && !want_ai) return e;
        e.ok = true;
        e.logL = -100.0 - 0.5 * d.dot(H * d);
        // Score and AI are filled only on request; a trial step needs just the log-likelihood to
        // be judged.
        if (want_ai) {
            e.score = -H * d;
            e.ai = H;
        }
        return e;
    }
};

// Runs the optimiser without a real model: Ainv, As and C stay empty because the likelihood comes
// from the quadratic. dir is declared before log since members are initialised in that order and
// the log file lives in that directory.
struct Scripted {
    testutil::TempDir dir;
    Logger log{dir.file("log")};
    DataPackRepeat1 pack;
    SpMat Ainv;
    SparseInverseSolver As;
    CSolver C;
    // The phenotypic variance must be set, as the threshold below which a variance counts as being
    // on its boundary is derived from it.
    Scripted() { pack.var_y = 2.0; }
    MultiREMLFitState run(const FourParameterQuadratic& q, const MaternalGeneticCovarianceParams& start, int max_iter = 50) {
        // The last argument replaces the model's own likelihood evaluation. Capturing q by
        // reference is enough because the fit finishes before run returns.
        return run_maternal_genetic_corr_reml_dogleg(
            TRACE_FDIFF, Ainv, As, pack, start, C, max_iter, 5, repeat1_active_threshold(pack.var_y), log,
            [&q](const MaternalGeneticCovarianceParams& p, bool ai) { return q(p, ai); });
    }
};

Eigen::Matrix4d spd_H() {
    // Symmetric with a dominant diagonal (in the first row 40 against 5 + 4 + 2 = 11), hence
    // positive definite. The off-diagonal terms couple the four parameters, so they cannot be
    // solved one at a time.
    Eigen::Matrix4d H;
    H << 40, 5, -4, 2, 5, 30, 3, 3, -4, 3, 60, 1, 2, 3, 1, 80;
    return H;
}

TEST(MaternalGeneticMMEFit, ScriptedQuadraticReachesAnInteriorOptimumWithAllFourFree) {
    Scripted s;
    // The target lies inside the feasible region: |sam| = 0.2 is below 0.999 * sqrt(0.6 * 0.3) =
    // 0.424, so no parameter should ever be held.
    const FourParameterQuadratic q{Eigen::Vector4d(0.6, 0.3, -0.2, 1.1), spd_H()};
    const MultiREMLFitState fit = s.run(q, {0.2, 0.2, 0.0, 1.0, true});
    EXPECT_TRUE(fit.ok);
    EXPECT_TRUE(fit.converged);
    EXPECT_EQ(fit.label, "maternal_genetic_corr");
    EXPECT_LT((fit.sigma - q.target).norm(), 1e-3);
    for (const auto& rec : fit.trace) EXPECT_EQ(rec.active_count, 0) << rec.iter;
}

TEST(MaternalGeneticMMEFit, CovarianceAtItsBoundIsHeldOnlyWhileItsScorePushesOutward) {
    struct Case {
        const char* what;
        double target_sam;
        int active;
    };
    const double bound = 0.999 * std::sqrt(0.5 * 0.8);
    const Case cases[] = {{"pushing outward", 2.0, 1}, {"pointing inward", 0.1, 0}};
    for (const Case& c : cases) {
        Scripted s;
        // A diagonal H keeps the variances out of it: they start at their target with zero score,
        // so only sam can move or be held.
        Eigen::Matrix4d H = Eigen::Matrix4d::Identity() * 50.0;
        const FourParameterQuadratic q{Eigen::Vector4d(0.5, 0.8, c.target_sam, 1.0), H};
        const MultiREMLFitState fit = s.run(q, {0.5, 0.8, bound, 1.0, true});
        ASSERT_FALSE(fit.trace.empty()) << c.what;
        EXPECT_EQ(fit.trace[0].active_count, c.active) << c.what;
        if (c.active == 1) {
            // The variances at their optimum, sam on its bound: nothing moves.
            for (const auto& rec : fit.trace) EXPECT_NEAR(rec.sigma(2), bound, 1e-12) << c.what;
            EXPECT_TRUE(fit.ok);
        } else {
            // Starting on the bound must not trap sam; once released it travels back to its
            // interior optimum.
            EXPECT_NEAR(fit.sigma(2), c.target_sam, 1e-3) << c.what;
            EXPECT_TRUE(fit.converged) << c.what;
        }
    }
}

TEST(MaternalGeneticMMEFit, StopRules) {
    const double t_act = repeat1_active_threshold(2.0);
    {
        // Every parameter on its boundary and pushed out: the zero fallback step
        // is accepted and from iteration 3 the fit stops as converged.
        Scripted s;
        const FourParameterQuadratic q{Eigen::Vector4d(-1.0, -1.0, 5.0, -1.0), Eigen::Matrix4d::Identity() * 10.0};
        // Half the threshold puts the three variances on their boundary, and 0.999 * v is the
        // bound of sam when both genetic variances equal v. The targets pull the variances down
        // and sam up, which leaves no free parameter.
        const double v = 0.5 * t_act;
        const MultiREMLFitState fit = s.run(q, {v, v, 0.999 * v, v, true});
        EXPECT_TRUE(fit.ok);
        EXPECT_TRUE(fit.converged);
        EXPECT_EQ(fit.iterations, 3);
        for (const auto& rec : fit.trace) EXPECT_EQ(rec.active_count, 4) << rec.iter;
    }
    {
        // No trial can be evaluated: iterations 1 and 2 go on, iteration 3
        // stops, unconverged with a large score, though max_iter is 1.
        Scripted s;
        FourParameterQuadratic q{Eigen::Vector4d(0.6, 0.3, -0.2, 1.1), spd_H()};
        q.fail_trials = true;
        const MultiREMLFitState fit = s.run(q, {0.2, 0.2, 0.0, 1.0, true}, 1);
        EXPECT_TRUE(fit.ok);
        // With no step accepted the fit stays at its start, where the score H (s* - s) is (17.5,
        // 4.7, -13.2, 8.9), far from zero. ok still holds because the evaluations that open the
        // iterations succeeded.
        EXPECT_FALSE(fit.converged);
        EXPECT_EQ(fit.iterations, 3);
        for (const auto& rec : fit.trace) EXPECT_FALSE(rec.accepted);
    }
    {
        // A failed start-of-iteration evaluation fails the fit.
        Scripted s;
        // Called directly because Scripted::run takes only a quadratic. A default-constructed
        // result has ok unset and so stands for a failed evaluation.
        const MultiREMLFitState fit = run_maternal_genetic_corr_reml_dogleg(
            TRACE_FDIFF, s.Ainv, s.As, s.pack, {0.2, 0.2, 0.0, 1.0, true}, s.C, 10, 5, t_act, s.log,
            [](const MaternalGeneticCovarianceParams&, bool) { return MultiREMLEvalCommon{}; });
        EXPECT_FALSE(fit.ok);
    }
    {
        // The start is projected: sam beyond its bound is evaluated on it.
        Scripted s;
        const FourParameterQuadratic q{Eigen::Vector4d(0.6, 0.3, -0.2, 1.1), spd_H()};
        const MultiREMLFitState fit = s.run(q, {0.4, 0.4, 0.9, 1.0, true});
        ASSERT_FALSE(fit.trace.empty());
        // The bound is 0.999 * sqrt(0.4 * 0.4) = 0.3996, and the first trace record already shows
        // it in place of 0.9.
        EXPECT_NEAR(fit.trace[0].sigma(2), 0.999 * 0.4, 1e-12);
    }
}

TEST(MaternalGeneticMMEFit, TraceRowsShowRamAndADashForTheFirstChange) {
    Scripted s;
    const FourParameterQuadratic q{Eigen::Vector4d(0.6, 0.3, -0.2, 1.1), spd_H()};
    const MultiREMLFitState fit = s.run(q, {0.2, 0.2, 0.0, 1.0, true});
    ASSERT_GE(fit.trace.size(), 2u);
    std::ostringstream rows;
    {
        testutil::TempDir dir;
        Logger log(dir.file("trace"));
        log_maternal_genetic_corr_trace(log, fit, maternal_genetic_rg);
        // The log must be closed before it is read back, so that its buffered rows are in the
        // file.
        log.close();
        std::ifstream in(dir.file("trace"));
        rows << in.rdbuf();
    }
    std::istringstream lines(rows.str());
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    char expected[256];
    // The columns after the log-likelihood are sa2, sm2, sam, se2 and their correlation, here 0 /
    // sqrt(0.2 * 0.2) = 0. The change is printed as text because the first iteration has no
    // earlier value to compare with; the last column is the active count.
    std::snprintf(expected, sizeof expected, "%6d %14.3f %11.4f %11.4f %11.4f %11.4f %10.4f %11s %8.3f %11.2e %8d", 1,
                  fit.trace[0].logL, 0.2, 0.2, 0.0, 1.0, 0.0, "-", fit.trace[0].NRfrac, fit.trace[0].score_norm, 0);
    EXPECT_EQ(first, expected);
    const auto& r = fit.trace[1];
    // Only the correlation is looked up in the second row, formatted with the column's width and
    // decimals.
    const double r_am = r.sigma(2) / std::sqrt(r.sigma(0) * r.sigma(1));
    std::snprintf(expected, sizeof expected, "%10.4f", r_am);
    EXPECT_NE(second.find(expected), std::string::npos) << second;
}

TEST(MaternalGeneticMMEFit, CorrelationGridStart) {
    const MaternalGeneticCovarianceParams start{0.4, 0.9, 0.0, 1.0, true};
    const double s = std::sqrt(0.4 * 0.9);
    struct Case {
        const char* what;
        std::function<bool(double r, double& logL)> logL;  // by the candidate's correlation
        double expected_r;
    };
    // The scripted functions tell the rules apart. In the tie, 0.25 and -0.5 score the same and
    // 0.25 wins because it is tried first. With failures, only positive correlations evaluate and
    // -r favours the smallest of them, 0.25.
    const std::vector<Case> cases = {
        {"the best value", [](double r, double& L) { L = -(r + 0.25) * (r + 0.25); return true; }, -0.25},
        {"a tie keeps the earlier value", [](double r, double& L) { L = r == 0.25 || r == -0.5 ? 1.0 : 0.0; return true; }, 0.25},
        {"all equal keeps zero", [](double, double& L) { L = -3.0; return true; }, 0.0},
        {"failed candidates are skipped", [](double r, double& L) { L = -r; return r > 0.0; }, 0.25},
        {"NaN never wins", [](double r, double& L) { L = r == 0.5 ? std::nan("") : -std::abs(r); return true; }, 0.0},
    };
    for (const Case& c : cases) {
        const MaternalGeneticCovarianceParams best = pick_maternal_genetic_corr_start(
            start, 2.0, [&c, s](const MaternalGeneticCovarianceParams& p, double& L) {
                // Recovers the candidate's correlation from its covariance and rounds it to the
                // nearest quarter, so that the exact comparisons with 0.25 or 0.5 above hold
                // despite rounding error. With s = 0.6, sam = 0.15 gives 0.25.
                const double r = std::round(p.sam / s * 4.0) / 4.0;
                return c.logL(r, L);
            });
        EXPECT_NEAR(best.sam, c.expected_r * s, 1e-12) << c.what;
        EXPECT_EQ(best.sa2, start.sa2) << c.what;
    }
    // None evaluates: the start set itself.
    const MaternalGeneticCovarianceParams none =
        pick_maternal_genetic_corr_start({0.4, 0.9, 0.1, 1.0, true}, 2.0,
                                         [](const MaternalGeneticCovarianceParams&, double&) { return false; });
    // 0.1 / 0.6 is not a multiple of a quarter, so this value can only be the start handed back
    // unchanged, not a grid candidate.
    EXPECT_EQ(none.sam, 0.1);
}

TEST(MaternalGeneticMMEFit, FitEqualsTheDenseMaternalGeneticRun) {
    RepeatModel m = make_repeat_model(80, 21, true, true);
    draw_maternal_genetic_records(m, 99);
    // The dense covariance blocks over the records, from the same incidences as the sparse model:
    // Z links records to animals and S to dams. Kc joins a record's animal to another record's dam
    // and is not symmetric in general.
    const Eigen::MatrixXd Kd = m.Z * m.A * m.Z.transpose(), Km = m.S * m.A * m.S.transpose(),
                          Kc = m.Z * m.A * m.S.transpose();
    testutil::TempDir dir;
    Logger log(dir.file("log"));
    const MultiComponentREMLResult dense = estimateVarianceByREML_MaternalGeneticCovarianceDense(
        Kd, Km, Kc, m.X, m.pack.y, {"Genetic", "MaternalGenetic"}, log, 100);
    Solvers s(m.Ainv, MME_BACKEND_LDLT);
    const double Vy = m.pack.var_y;
    // No evaluator is passed, so this fit uses the real mixed-model likelihood. The starting
    // variances add up to Vy, with zero covariance.
    const MultiREMLFitState fit = run_maternal_genetic_corr_reml_dogleg(
        TRACE_FDIFF, m.Ainv, s.Asolver, m.pack, {0.3 * Vy, 0.1 * Vy, 0.0, 0.6 * Vy, true}, s.C, 100, 5,
        repeat1_active_threshold(Vy), log);
    ASSERT_TRUE(fit.ok);
    log_maternal_genetic_corr_trace(log, fit, maternal_genetic_rg);
    EXPECT_TRUE(fit.converged);
    const double log_det_A = 2.0 * half_logdet_A(m);
    // The sparse log-likelihood leaves out the constant log|A|. The two genetic effects each
    // contribute half of it, so the whole log-determinant is subtracted before comparing with the
    // dense value.
    EXPECT_NEAR(fit.logL - log_det_A, dense.logL, 1e-6 * std::abs(dense.logL));
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(fit.sigma(k), dense.sigma(k), 1e-3 * std::max(std::abs(dense.sigma(k)), 0.05 * Vy))
            << k << "\n" << fit.sigma.transpose() << "\n" << dense.sigma.transpose();
}

}  // namespace
}  // namespace quennix
