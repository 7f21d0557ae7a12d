// The step controllers' control flow against a scripted evaluation: a concave
// quadratic log-likelihood with a known maximum, whose AI can be scaled away
// from the true curvature and whose calls can be made to fail or return DRIVERS_NAN.
#include "reml_multi/step_drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "multi_fixtures.h"

namespace quennix {

namespace {

using multi_fixtures::vec;

const double DRIVERS_NAN = std::numeric_limits<double>::quiet_NaN();

enum class Kind { Normal, Fail, NotANumber };

struct Scripted {
    Kind kind = Kind::Normal;
    double shift = 0.0;  // added to the log-likelihood
};

struct Call {
    Eigen::VectorXd sigma;
    bool want_ai;
    int probes;
};

// logL = top - (s - opt)' H (s - opt) / 2; score = H (opt - s); AI = ai_factor H.
struct FakeQuadratic {
    Eigen::MatrixXd H;
    Eigen::VectorXd optimum;
    double top = -100.0;
    double ai_factor = 1.0;
    int probes_reported = 0;
    // (trial number among the calls without AI, 1-based; the call) -> outcome
    std::function<Scripted(int trial, const Call&)> script = [](int, const Call&) { return Scripted{}; };
    std::vector<Call> calls;
    int trials = 0;

    // The same problem with no calls recorded and the default script.
    FakeQuadratic fresh() const {
        FakeQuadratic f;
        f.H = H;
        f.optimum = optimum;
        f.top = top;
        f.ai_factor = ai_factor;
        f.probes_reported = probes_reported;
        return f;
    }

    double logL(const Eigen::VectorXd& s) const {
        const Eigen::VectorXd d = s - optimum;
        return top - 0.5 * d.dot(H * d);
    }

    MultiREMLEvalFn fn() {
        return [this](const Eigen::VectorXd& sigma, bool want_ai, int probes) {
            calls.push_back({sigma, want_ai, probes});
            const Scripted s = want_ai ? script(0, calls.back()) : script(++trials, calls.back());
            MultiREMLEvalCommon e;
            if (s.kind == Kind::Fail) return e;
            e.ok = true;
            e.logL = s.kind == Kind::NotANumber ? DRIVERS_NAN : logL(sigma) + s.shift;
            e.probes_used = probes_reported;
            if (want_ai) {
                e.score = H * (optimum - sigma);
                e.ai = ai_factor * H;
            }
            return e;
        };
    }
};

MultiREMLDriverSettings settings(int K, int max_iter = 30) {
    MultiREMLDriverSettings s;
    s.K = K;
    s.max_iter = max_iter;
    s.Vp = 3.0;
    s.genetic_floor = s.residual_floor = 1e-8;
    s.active_threshold = 1e-5;
    s.on_failed_start = MultiREMLFailedStart::DoubleResidual;
    return s;
}

// The first radius: the scaled norm of the (ridged) Newton step, at least 1.
double first_radius(const FakeQuadratic& f, const Eigen::VectorXd& s0) {
    const Eigen::MatrixXd AI = f.ai_factor * f.H;
    const Eigen::VectorXd d = AI.diagonal().cwiseAbs();
    Eigen::MatrixXd ridged = AI;
    ridged.diagonal().array() += std::max(d.mean(), 1.0) * 1e-8;
    const Eigen::VectorXd delta = ridged.ldlt().solve(f.H * (f.optimum - s0));
    return std::max(d.cwiseProduct(delta).norm(), 1.0);
}

TEST(DoglegDriver, NewtonStepThenFallbackAtTheOptimumThenConverged) {
    FakeQuadratic f;
    f.H = (Eigen::MatrixXd(2, 2) << 4, 1, 1, 1).finished();
    f.optimum = vec({1, 2});
    const Eigen::VectorXd s0 = vec({0.5, 1});
    const double r0 = first_radius(f, s0);
    const MultiREMLFitState st = run_multi_reml_dogleg_driver(f.fn(), s0, "start", settings(1));
    ASSERT_TRUE(st.ok);
    EXPECT_TRUE(st.converged);
    EXPECT_EQ(st.iterations, 3);
    EXPECT_EQ(st.label, "start");
    EXPECT_TRUE(st.sigma.isApprox(f.optimum, 1e-6));
    EXPECT_NEAR(st.logL, f.top, 1e-10);
    ASSERT_EQ(st.trace.size(), 3u);

    const auto& t1 = st.trace[0];
    EXPECT_EQ(t1.iter, 1);
    EXPECT_EQ(t1.sigma, s0);
    EXPECT_DOUBLE_EQ(t1.logL, f.logL(s0));
    EXPECT_TRUE(t1.accepted);
    EXPECT_NEAR(t1.NRfrac, 1.0, 1e-6);
    EXPECT_NEAR(t1.rho, 1.0, 1e-6);
    EXPECT_DOUBLE_EQ(t1.trust_radius, r0);
    EXPECT_NEAR(t1.dLogL, f.top - f.logL(s0), 1e-8);
    EXPECT_NEAR(t1.score_norm, (f.H * (f.optimum - s0)).norm(), 1e-12);
    EXPECT_EQ(t1.active_count, 0);
    EXPECT_EQ(t1.step_label, "");

    // At the optimum no dogleg trial predicts a gain: twelve shrinks, then the
    // diagonal fallback keeps the point; the radius grew threefold before.
    const auto& t2 = st.trace[1];
    EXPECT_TRUE(t2.accepted);
    EXPECT_EQ(t2.NRfrac, 0.0);
    EXPECT_TRUE(std::isnan(t2.rho));
    EXPECT_NEAR(t2.trust_radius, 3.0 * r0, 1e-6 * r0);
    EXPECT_NEAR(st.trace[2].trust_radius, 3.0 * r0 * std::pow(0.25, 12), 1e-6 * r0 * std::pow(0.25, 12));
    // AI evaluation + one trial per iteration, then the final evaluation.
    ASSERT_EQ(f.calls.size(), 7u);
    EXPECT_TRUE(f.calls[0].want_ai && !f.calls[1].want_ai && f.calls[2].want_ai);
    EXPECT_FALSE(f.calls.back().want_ai);
}

TEST(DoglegDriver, TrustRegionShrinksAfterARejectedTrialAndGrowsAfterAGoodOne) {
    // AI a quarter of the curvature: the Newton step is four times too long.
    FakeQuadratic shrink;
    shrink.H = 2.0 * Eigen::MatrixXd::Identity(2, 2);
    shrink.optimum = vec({1, 2});
    shrink.ai_factor = 0.25;
    const Eigen::VectorXd s0 = vec({0.6, 1.5});
    const double r0 = first_radius(shrink, s0);
    MultiREMLFitState st = run_multi_reml_dogleg_driver(shrink.fn(), s0, "s", settings(1));
    ASSERT_GE(st.trace.size(), 1u);
    // Rejected (rho = -2), radius r0 / 4, then the truncated Cauchy step lands on
    // the optimum: rho = (q / 2) / (7 q / 8).
    EXPECT_NEAR(st.trace[0].trust_radius, 0.25 * r0, 1e-9);
    EXPECT_NEAR(st.trace[0].rho, 4.0 / 7.0, 1e-6);
    EXPECT_EQ(st.trace[0].NRfrac, 0.0);
    EXPECT_FALSE(shrink.calls[1].want_ai);
    EXPECT_FALSE(shrink.calls[2].want_ai);
    EXPECT_TRUE(shrink.calls[3].want_ai);
    EXPECT_TRUE(st.converged);

    // AI twice the curvature: half steps, rho = 1.5, the radius triples.
    FakeQuadratic grow;
    grow.H = 2.0 * Eigen::MatrixXd::Identity(2, 2);
    grow.optimum = vec({1, 2});
    grow.ai_factor = 2.0;
    const double g0 = first_radius(grow, s0);
    st = run_multi_reml_dogleg_driver(grow.fn(), s0, "g", settings(1));
    ASSERT_GE(st.trace.size(), 3u);
    EXPECT_NEAR(st.trace[0].rho, 1.5, 1e-6);
    EXPECT_DOUBLE_EQ(st.trace[0].trust_radius, g0);
    EXPECT_NEAR(st.trace[1].trust_radius, 3.0 * g0, 1e-6 * g0);
    EXPECT_NEAR(st.trace[1].NRfrac, 1.0, 1e-12);
    EXPECT_TRUE(st.converged);
}

TEST(DoglegDriver, DiagonalFallbackHalvesUntilACandidateIsAccepted) {
    FakeQuadratic f;
    f.H = Eigen::MatrixXd::Identity(2, 2);
    f.optimum = vec({1, 2});
    const Eigen::VectorXd s0 = vec({0.5, 1});
    const double r0 = first_radius(f, s0);
    // The 12 dogleg trials and the first two fallback candidates fail.
    f.script = [](int trial, const Call&) { return Scripted{trial >= 1 && trial <= 14 ? Kind::Fail : Kind::Normal}; };
    const MultiREMLFitState st = run_multi_reml_dogleg_driver(f.fn(), s0, "s", settings(1));
    ASSERT_GE(st.trace.size(), 2u);
    // q = score / AI_ii = (0.5, 1), halved to a relative change of 0.5, then q / 4.
    EXPECT_TRUE(st.trace[0].accepted);
    EXPECT_TRUE(st.trace[1].sigma.isApprox(vec({0.5 + 0.0625, 1.0 + 0.125}), 1e-15));
    EXPECT_EQ(st.trace[0].NRfrac, 0.0);
    EXPECT_TRUE(std::isnan(st.trace[0].rho));
    EXPECT_DOUBLE_EQ(st.trace[0].trust_radius, r0);
    EXPECT_NEAR(st.trace[1].trust_radius, r0 * std::pow(0.25, 12), 1e-12 * r0);
    EXPECT_TRUE(st.converged);
}

TEST(DoglegDriver, NaNAndFailedEvaluationsAreFailures) {
    FakeQuadratic f;
    f.H = 2.0 * Eigen::MatrixXd::Identity(2, 2);
    f.optimum = vec({1, 2});
    const Eigen::VectorXd s0 = vec({0.6, 1.5});
    const double r0 = first_radius(f, s0);
    // A DRIVERS_NAN log-likelihood at the first trial rejects it like a failure.
    f.script = [](int trial, const Call&) { return Scripted{trial == 1 ? Kind::NotANumber : Kind::Normal}; };
    MultiREMLFitState st = run_multi_reml_dogleg_driver(f.fn(), s0, "s", settings(1));
    EXPECT_NEAR(st.trace[0].trust_radius, 0.25 * r0, 1e-9);
    EXPECT_TRUE(std::isfinite(st.logL));

    // A DRIVERS_NAN at the first start evaluation: the exact instance doubles the
    // residual and writes no record; the iteration still counts.
    FakeQuadratic g = f.fresh();
    int starts = 0;
    g.script = [&starts](int trial, const Call&) {
        return Scripted{trial == 0 && ++starts == 1 ? Kind::NotANumber : Kind::Normal};
    };
    st = run_multi_reml_dogleg_driver(g.fn(), s0, "s", settings(1));
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.trace.front().iter, 2);
    EXPECT_EQ(st.trace.front().sigma, vec({0.6, 3.0}));
    EXPECT_EQ(static_cast<int>(st.trace.size()) + 1, st.iterations);

    // Every evaluation failing: the other instances stop at once, not ok.
    FakeQuadratic h = f.fresh();
    h.script = [](int, const Call&) { return Scripted{Kind::Fail}; };
    MultiREMLDriverSettings stop = settings(1);
    stop.on_failed_start = MultiREMLFailedStart::Stop;
    st = run_multi_reml_dogleg_driver(h.fn(), s0, "s", stop);
    EXPECT_FALSE(st.ok);
    EXPECT_FALSE(st.converged);
    EXPECT_TRUE(st.trace.empty());
    EXPECT_EQ(h.calls.size(), 2u);  // the start evaluation and the final one
}

TEST(DoglegDriver, StopRules) {
    // maxIter 1 still runs three iterations; half steps never converge so soon.
    FakeQuadratic slow;
    slow.H = 2.0 * Eigen::MatrixXd::Identity(2, 2);
    slow.optimum = vec({1, 2});
    slow.ai_factor = 2.0;
    MultiREMLFitState st = run_multi_reml_dogleg_driver(slow.fn(), vec({0.6, 1.5}), "s", settings(1, 1));
    EXPECT_EQ(st.iterations, 3);
    EXPECT_EQ(st.trace.size(), 3u);
    EXPECT_FALSE(st.converged);

    // An iteration that accepts nothing from iteration 5 on is not converged
    // while the free score is large.
    FakeQuadratic stuck = slow.fresh();
    stuck.script = [&stuck](int trial, const Call&) {
        const int starts = static_cast<int>(std::count_if(stuck.calls.begin(), stuck.calls.end(),
                                                          [](const Call& c) { return c.want_ai; }));
        return Scripted{trial > 0 && starts >= 5 ? Kind::Fail : Kind::Normal};
    };
    st = run_multi_reml_dogleg_driver(stuck.fn(), vec({0.6, 1.5}), "s", settings(1));
    EXPECT_EQ(st.iterations, 5);
    EXPECT_FALSE(st.trace.back().accepted);
    EXPECT_FALSE(st.converged);

    // A component held at its floor whose score pushes it down does not count:
    // with the free score zero an iteration without a step is converged.
    FakeQuadratic held;
    held.H = Eigen::MatrixXd::Identity(2, 2);
    held.optimum = vec({-1, 2});
    held.script = [&held](int trial, const Call&) {
        const int starts = static_cast<int>(std::count_if(held.calls.begin(), held.calls.end(),
                                                          [](const Call& c) { return c.want_ai; }));
        return Scripted{trial > 0 && starts >= 3 ? Kind::Fail : Kind::Normal};
    };
    st = run_multi_reml_dogleg_driver(held.fn(), vec({1e-9, 2}), "s", settings(1));
    EXPECT_EQ(st.iterations, 3);
    EXPECT_EQ(st.trace.back().active_count, 1);
    EXPECT_GT(st.trace.back().score_norm, 0.9);  // the held component's score
    EXPECT_TRUE(st.converged);
    EXPECT_DOUBLE_EQ(st.sigma[0], 1e-8);  // raised to its floor at the start
}

TEST(LineSearchDriver, CapFractionsAndLabels) {
    FakeQuadratic f;
    f.H = Eigen::MatrixXd::Identity(2, 2);
    f.optimum = vec({1, 2});
    // Newton (0.9, 0) changes component 0 ninefold: capped to a relative change of 2.
    MultiREMLFitState st = run_multi_reml_linesearch_driver(f.fn(), vec({0.1, 2}), "s", settings(1));
    ASSERT_GE(f.calls.size(), 2u);
    EXPECT_TRUE(f.calls[1].sigma.isApprox(vec({0.3, 2}), 1e-12));
    EXPECT_EQ(st.trace[0].step_label, "line_search");
    EXPECT_EQ(st.trace[0].NRfrac, 1.0);
    EXPECT_TRUE(std::isnan(st.trace[0].rho) && std::isnan(st.trace[0].trust_radius));
    EXPECT_TRUE(st.converged);
    EXPECT_TRUE(st.sigma.isApprox(f.optimum, 1e-6));

    // A relative change of exactly 2 is not scaled.
    FakeQuadratic two = f.fresh();
    two.optimum = vec({1.5, 2});
    run_multi_reml_linesearch_driver(two.fn(), vec({0.5, 2}), "s", settings(1));
    EXPECT_NEAR(two.calls[1].sigma[0], 1.5, 1e-7);

    // The fourth trial (t = 1/8) accepted.
    FakeQuadratic fourth = f.fresh();
    fourth.script = [](int trial, const Call&) { return Scripted{trial >= 1 && trial <= 3 ? Kind::Fail : Kind::Normal}; };
    st = run_multi_reml_linesearch_driver(fourth.fn(), vec({0.5, 1.5}), "s", settings(1));
    EXPECT_EQ(st.trace[0].NRfrac, 0.125);
    EXPECT_EQ(st.trace[0].step_label, "line_search");

    // Twenty Newton trials and two fallback candidates fail: the fallback at q / 4.
    FakeQuadratic fallback = f.fresh();
    fallback.script = [](int trial, const Call&) {
        return Scripted{trial >= 1 && trial <= 22 ? Kind::Fail : Kind::Normal};
    };
    st = run_multi_reml_linesearch_driver(fallback.fn(), vec({0.5, 1}), "s", settings(1));
    EXPECT_EQ(st.trace[0].step_label, "diag_fallback");
    EXPECT_EQ(st.trace[0].NRfrac, 0.25);
    EXPECT_TRUE(st.trace[1].sigma.isApprox(vec({0.5625, 1.125}), 1e-15));

    // Nothing accepted: rejected with zero change, and iteration 3 ends the run.
    FakeQuadratic none = f.fresh();
    none.script = [](int trial, const Call&) { return Scripted{trial > 0 ? Kind::Fail : Kind::Normal}; };
    st = run_multi_reml_linesearch_driver(none.fn(), vec({0.5, 1}), "s", settings(1));
    EXPECT_EQ(st.iterations, 3);
    for (const auto& rec : st.trace) {
        EXPECT_EQ(rec.step_label, "line_search_rejected");
        EXPECT_FALSE(rec.accepted);
        EXPECT_EQ(rec.dLogL, 0.0);
        EXPECT_EQ(rec.NRfrac, 0.0);
    }
    EXPECT_FALSE(st.converged);
    EXPECT_EQ(st.sigma, vec({0.5, 1}));
}

TEST(LineSearchDriver, InfeasibleNewtonGoesStraightToTheFallback) {
    // Component 0 sits at its floor with a negative Newton step and is free
    // (threshold below the floor): no Newton trial, the first call is a fallback candidate.
    FakeQuadratic f;
    f.H = Eigen::MatrixXd::Identity(2, 2);
    f.optimum = vec({-1, 2});
    MultiREMLDriverSettings s = settings(1);
    s.active_threshold = 0.0;
    const MultiREMLFitState st = run_multi_reml_linesearch_driver(f.fn(), vec({1e-8, 1}), "s", s);
    // q = score / AI_ii = (-1 - 1e-8, 1); component 0's relative change
    // (1 + 1e-8) / 1e-8 dominates and scales q down to a largest change of 0.5.
    const double largest = (1.0 + 1e-8) / 1e-8;
    EXPECT_NEAR(f.calls[1].sigma[1], 1.0 + 0.5 / largest, 1e-15);
    EXPECT_DOUBLE_EQ(f.calls[1].sigma[0], 1e-8);  // clamped back to the floor
    EXPECT_EQ(st.trace[0].step_label, "diag_fallback");
}

TEST(LineSearchDriver, StochasticSlackAcceptsASmallDecrease) {
    FakeQuadratic f;
    f.H = Eigen::MatrixXd::Identity(2, 2);
    f.optimum = vec({1, 2});
    f.probes_reported = 48;
    // Every trial returns 0.005 below the start's log-likelihood.
    f.script = [&f](int trial, const Call&) {
        if (trial == 0) return Scripted{};
        const Eigen::VectorXd& start = f.calls[0].sigma;
        return Scripted{Kind::Normal, f.logL(start) - 0.005 - f.logL(f.calls.back().sigma)};
    };
    MultiREMLDriverSettings s = settings(1, 1);
    s.on_failed_start = MultiREMLFailedStart::Stop;
    s.stochastic_slack = true;  // 1e-4 (|logL| + 1) > 0.005 here
    const MultiREMLFitState st = run_multi_reml_linesearch_driver(f.fn(), vec({0.5, 1}), "s", s);
    EXPECT_TRUE(st.trace[0].accepted);
    EXPECT_NEAR(st.trace[0].dLogL, -0.005, 1e-12);
    // Trials and the final evaluation get the start evaluation's probe count.
    EXPECT_EQ(f.calls[0].probes, 0);
    EXPECT_EQ(f.calls[1].probes, 48);
    EXPECT_EQ(f.calls.back().probes, 48);

    f.calls.clear();
    f.trials = 0;
    s.stochastic_slack = false;
    const MultiREMLFitState exact = run_multi_reml_linesearch_driver(f.fn(), vec({0.5, 1}), "s", s);
    EXPECT_FALSE(exact.trace[0].accepted);
}

TEST(DampedAI, DampsTheFirstStepsAndRunsAtLeastThreeIterations) {
    FakeQuadratic f;
    f.H = (Eigen::MatrixXd(2, 2) << 4, 1, 1, 1).finished();
    f.optimum = vec({1, 2});
    const Eigen::VectorXd s0 = vec({0.5, 1});
    MultiREMLFitState st = run_multi_reml_damped_ai(f.fn(), s0, "s", settings(1, 1));
    EXPECT_EQ(st.iterations, 3);
    ASSERT_EQ(st.trace.size(), 3u);
    EXPECT_EQ(st.trace[0].dLogL, std::numeric_limits<double>::infinity());
    EXPECT_EQ(st.trace[0].NRfrac, 0.316);
    EXPECT_EQ(st.trace[0].step_label, "gcta_damped_ai");
    EXPECT_TRUE(st.trace[0].accepted);
    EXPECT_TRUE(std::isnan(st.trace[0].rho));
    EXPECT_TRUE(st.trace[1].sigma.isApprox(s0 + 0.316 * (f.optimum - s0), 1e-7));
    EXPECT_EQ(st.trace[1].NRfrac, 0.316);  // the first change is +inf
    // Damping stops once the log-likelihood changes by less than 1.
    st = run_multi_reml_damped_ai(f.fn(), s0, "s", settings(1));
    EXPECT_TRUE(st.converged);
    EXPECT_TRUE(st.sigma.isApprox(f.optimum, 1e-6));
    bool undamped = false;
    for (const auto& rec : st.trace) undamped = undamped || rec.step_label == "gcta_ai";
    EXPECT_TRUE(undamped);

    // A failed start evaluation doubles the residual without a record.
    FakeQuadratic g = f.fresh();
    int starts = 0;
    g.script = [&starts](int trial, const Call&) { return Scripted{trial == 0 && ++starts == 1 ? Kind::Fail : Kind::Normal}; };
    st = run_multi_reml_damped_ai(g.fn(), s0, "s", settings(1));
    EXPECT_EQ(st.trace.front().iter, 2);
    EXPECT_EQ(st.trace.front().sigma, vec({0.5, 2.0}));
}

TEST(DriverSettings, FloorsAndThreshold) {
    EXPECT_DOUBLE_EQ(multi_reml_component_floor(2e-4), 2e-12);
    EXPECT_DOUBLE_EQ(multi_reml_active_threshold(2e-4), 2e-9);
    EXPECT_DOUBLE_EQ(multi_reml_component_floor(5e-5), 1e-12);
    EXPECT_DOUBLE_EQ(multi_reml_active_threshold(5e-5), 5e-10);
    EXPECT_DOUBLE_EQ(multi_reml_component_floor(1e-4), 1e-12);
    EXPECT_DOUBLE_EQ(multi_reml_component_floor(1.0), 1e-8);
}

}  // namespace

}  // namespace quennix
