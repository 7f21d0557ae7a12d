// The single-trait MME model against the dense textbook REML on a 40-animal
// pedigree: log-likelihood differences, P y, score and AI by each trace mode, and
// the BLUP against generalised least squares with Henderson's u = sa2 A Z' P y.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "mme/mme_uni_score.h"
#include "mme/mme_uni_step.h"
#include "numerics/random_draws.h"
#include "mme_fixture.h"
#include "reml_reference.h"

namespace quennix {
namespace {

using testmme::Model;

// One coefficient-matrix solver and one solver for the inverse relationship matrix, held to the
// same backend and settings. A is factorized here and is ready at once, while C has no set-up
// until an evaluation gives it a variance point. A failed factorization is recorded by
// EXPECT_TRUE, since ASSERT_TRUE returns from its function and cannot be used in a constructor.
struct Solvers {
    CSolver C;
    SparseInverseSolver A;
    Solvers(const Model& m, MMESolverBackend backend, int use_float32 = 0) {
        C.backend = backend;
        C.use_float32 = use_float32;
        // The iterative tolerance sits well below the 1e-6 to 1e-8 bounds that the PCG cases are
        // compared with, so the stopping rule does not use up the margin of those checks.
        C.pcg_tol = 1e-10;
        C.pcg_maxit = 2000;
        A.backend = backend;
        A.use_float32 = use_float32;
        A.pcg_tol = 1e-10;
        A.pcg_maxit = 2000;
        EXPECT_TRUE(A.factorize(m.Ainv));
    }
};

Params1 point(double sa2, double se2) { return Params1{sa2, se2, true}; }

// Values are compared as differences from points[0], so a constant free of the variances that one
// side leaves out of its likelihood cancels.
TEST(MMEUniModel, LogLikelihoodDifferencesEqualDenseReml) {
    for (bool skip_some : {true, false}) {
        const Model m = testmme::make_model(40, 8, 11, skip_some);
        Solvers s(m, MME_BACKEND_LDLT);
        const Params1 points[] = {point(0.6, 1.1), point(0.3, 1.5), point(1.2, 0.8), point(0.05, 2.0)};
        // In these tests the last argument is true wherever Py is read afterwards and false where
        // just logL or ok is wanted.
        const EvalRes1 base = eval_reml_uni(m.Ainv, m.pack, points[0], s.C, false);
        ASSERT_TRUE(base.ok);
        const double dense_base = testmme::dense_reml(m, points[0].sa2, points[0].se2).logL;
        // The loop starts with points[0] again and goes on with the same C, so a set-up left over
        // from the previous point would show as a wrong difference.
        for (const Params1& q : points) {
            const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, false);
            ASSERT_TRUE(ev.ok);
            EXPECT_NEAR(ev.logL - base.logL, testmme::dense_reml(m, q.sa2, q.se2).logL - dense_base, 1e-8)
                << "sa2=" << q.sa2 << " skip_some=" << skip_some;
        }
        // The same point twice gives the same value bit for bit.
        EXPECT_EQ(eval_reml_uni(m.Ainv, m.pack, points[1], s.C, false).logL,
                  eval_reml_uni(m.Ainv, m.pack, points[1], s.C, false).logL);
    }
}

TEST(MMEUniModel, ProjectedResponseScoreAndExactAIEqualDenseOnBothBackends) {
    const Model m = testmme::make_model();
    const Params1 q = point(0.7, 0.9);
    const reference::DenseReml d = testmme::dense_reml(m, q.sa2, q.se2);
    const Eigen::Vector2d score = d.score;
    const Eigen::Matrix2d ai = d.AI;
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        Solvers s(m, backend);
        const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, true);
        ASSERT_TRUE(ev.ok);
        // The bound is relative to the norm of the dense vector, so it does not depend on the
        // scale of y.
        EXPECT_LT((ev.Py - d.P * m.pack.y).norm(), 1e-7 * (d.P * m.pack.y).norm());
        Eigen::VectorXd sc;
        Eigen::MatrixXd AI;
        ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, s.A, m.pack, q, s.C, ev.Py, 48, sc, AI));
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(sc(k), score(k), 1e-6 * (1.0 + std::abs(score(k)))) << "backend " << backend << " k=" << k;
            // The expected AI carries a small ridge on its diagonal, 1e-8 times the larger of the
            // entry's size and 1. An entry of 0.01 is expected as 0.01 + 1e-8 with a tolerance of
            // 2e-9, so the ridge must be there; an entry of 40 gains 4e-7 against a tolerance of
            // 4e-6, where it no longer decides the check. Off-diagonal entries get none.
            for (int l = 0; l < 2; ++l)
                EXPECT_NEAR(AI(k, l), ai(k, l) + (k == l ? std::max(std::abs(ai(k, k)), 1.0) * 1e-8 : 0.0),
                            1e-7 * std::abs(ai(k, l)) + 1e-9);
        }
    }
}

TEST(MMEUniModel, ExactTracesUnderLdltComeFromTheSelectedInverseWithTheDenseNumbers) {
    // 30-300 animals, with and without unrecorded animals: the traces from the
    // selected inverse's sums against tr(P Z A Z') and tr(P) of the dense P.
    struct Case {
        int N, founders;
        std::uint64_t seed;
        bool skip_some;
    };
    for (const Case& c : {Case{30, 6, 3, true}, Case{120, 15, 5, false}, Case{300, 30, 9, true}}) {
        const Model m = testmme::make_model(c.N, c.founders, c.seed, c.skip_some);
        const Params1 q = point(0.7, 0.9);
        const reference::DenseReml d = testmme::dense_reml(m, q.sa2, q.se2);
        Solvers s(m, MME_BACKEND_LDLT);
        const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, true);
        ASSERT_TRUE(ev.ok);
        Eigen::VectorXd sc;
        Eigen::MatrixXd AI;
        ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, s.A, m.pack, q, s.C, ev.Py, 5, sc, AI));
        for (int k = 0; k < 2; ++k) {
            const Eigen::MatrixXd dVk = testmme::dV(m, k);
            const Eigen::VectorXd Py = d.P * m.pack.y;
            // The score is half the difference of two terms that nearly cancel close to the
            // maximum, so the bound below scales with their sizes and not with the score. With
            // trace 50 and quad 49.9 the score is -0.05 and the tolerance about 1e-8.
            const double trace = (d.P * dVk).trace(), quad = Py.dot(dVk * Py);
            EXPECT_NEAR(sc(k), -0.5 * (trace - quad), 1e-10 * (std::abs(trace) + std::abs(quad)))
                << "N=" << c.N << " k=" << k;
        }
        // C stays set up at the point, ready for the AI and the next products.
        EXPECT_TRUE(s.C.set_up_at(params1_point(q)));
    }
}

TEST(MMEUniModel, HutchinsonProbesSolvedAsOneBlockGiveTheOneAtATimeEstimate) {
    // The estimate of each trace is the mean of z' P dV_k z over its probes, drawn
    // in order from MT19937-64(seed) for k = 0 and (seed + 99991) for k = 1; here
    // each term is formed from the dense P, one probe at a time.
    const Model m = testmme::make_model(90, 12, 21);
    const Params1 q = point(0.5, 1.2);
    const reference::DenseReml d = testmme::dense_reml(m, q.sa2, q.se2);
    const int probes = 7;
    const std::uint64_t seed = 4242;
    Eigen::Vector2d expected;
    for (int k = 0; k < 2; ++k) {
        // The generator is made once per component and runs on through the probes. Making it
        // inside the probe loop would repeat the same vector, and the order of draws would no
        // longer match the block solve.
        std::mt19937_64 gen(k == 1 ? seed + HUTCH_RESIDUAL_SEED_OFFSET : seed);
        const Eigen::MatrixXd M = d.P * testmme::dV(m, k);
        double sum = 0.0;
        Eigen::VectorXd z(m.pack.nobs);
        for (int probe = 0; probe < probes; ++probe) {
            // One draw is taken per record, in record order; the comparison at 1e-10 holds only if
            // the block version fills its probe columns in this same order.
            for (Eigen::Index r = 0; r < z.size(); ++r) z(r) = rademacher_sign(gen());
            sum += z.dot(M * z);
        }
        const Eigen::VectorXd Py = d.P * m.pack.y;
        // Only the trace is estimated. The quadratic form Py' dV_k Py is exact, so the two sides
        // differ by solver error alone when the probes agree.
        expected(k) = -0.5 * (sum / probes - Py.dot(testmme::dV(m, k) * Py));
    }
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        Solvers s(m, backend);
        const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, true);
        ASSERT_TRUE(ev.ok);
        Eigen::VectorXd sc;
        Eigen::MatrixXd AI;
        ASSERT_TRUE(
            compute_score_AI_uni_dispatch(TRACE_HUTCH, m.Ainv, s.A, m.pack, q, s.C, ev.Py, probes, sc, AI, seed));
        // Both backends see the same probes, so this is no sampling allowance: the direct solves
        // are held to near rounding, the iterative ones to what their stopping tolerance leaves.
        const double tol = backend == MME_BACKEND_LDLT ? 1e-10 : 1e-6;
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(sc(k), expected(k), tol * (1.0 + std::abs(expected(k)))) << "backend " << backend << " k=" << k;
    }
}

TEST(MMEUniModel, BlupEqualsHendersonDenseSolutionOnBothBackends) {
    const Model m = testmme::make_model();
    const Params1 q = point(0.8, 1.3);
    Eigen::VectorXd b, u;
    testmme::dense_blup(m, q.sa2, q.se2, b, u);
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        for (int use_float32 : {0, 1}) {
            // Single precision is tried with PCG alone, which leaves three combinations: LDLT in
            // double, PCG in double and PCG in float32.
            if (backend == MME_BACKEND_LDLT && use_float32 == 1) continue;
            Solvers s(m, backend, use_float32);
            // float32 products bound the attainable residual; the solver accepts 1e-4.
            if (use_float32 == 1) s.C.pcg_tol = 1e-6;
            const BLUPSol1 blup = solve_blup_uni(m.Ainv, m.pack, q, s.C);
            ASSERT_TRUE(blup.ok);
            const double tol = use_float32 == 1 ? 2e-3 : 1e-8;
            EXPECT_LT((blup.beta - b).norm(), tol * b.norm()) << "backend " << backend << " f32 " << use_float32;
            // The floor of 1 on the norm keeps the bound from shrinking towards zero when the
            // predicted effects are small.
            EXPECT_LT((blup.u - u).norm(), tol * std::max(u.norm(), 1.0));
            EXPECT_TRUE(s.C.set_up_at(params1_point(q)));
        }
    }
}

TEST(MMEUniModel, HutchinsonScoreIsReproducibleAndWithinItsMonteCarloError) {
    const Model m = testmme::make_model();
    const Params1 q = point(0.7, 0.9);
    const reference::DenseReml d = testmme::dense_reml(m, q.sa2, q.se2);
    const Eigen::Vector2d exact = d.score;
    Solvers s(m, MME_BACKEND_LDLT);
    const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, true);
    ASSERT_TRUE(ev.ok);
    const int probes = 48;
    Eigen::VectorXd first, second;
    Eigen::MatrixXd AI1, AI2;
    // Neither call passes a seed, so both use the default one and must agree to the last bit,
    // although they share the same C and A.
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_HUTCH, m.Ainv, s.A, m.pack, q, s.C, ev.Py, probes, first, AI1));
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_HUTCH, m.Ainv, s.A, m.pack, q, s.C, ev.Py, probes, second, AI2));
    EXPECT_EQ(first(0), second(0));
    EXPECT_EQ(first(1), second(1));
    for (int k = 0; k < 2; ++k) {
        // Var(z'Mz) = 2 sum_{i != j} S_ij^2 for Rademacher z and S the symmetric part of M = P dV.
        const Eigen::MatrixXd M = d.P * testmme::dV(m, k);
        // The antisymmetric part of M drops out of z'Mz, and the diagonal adds a constant because
        // z_i^2 = 1, so it is zeroed. For M = [1 2; 0 3] the off-diagonal of S is 1 and the
        // formula gives 2 * (1 + 1) = 4; directly, z'Mz is 4 + 2 z1 z2, either 2 or 6, whose
        // variance is also 4.
        Eigen::MatrixXd S = 0.5 * (M + M.transpose());
        S.diagonal().setZero();
        const double trace_sd = std::sqrt(2.0 * S.squaredNorm() / probes);
        // The factor 0.5 carries the trace error over to the score, and 4 is the number of
        // standard deviations allowed. A trace_sd of 0.2 lets the score be off by 0.4.
        EXPECT_NEAR(first(k), exact(k), 0.5 * 4.0 * trace_sd) << "k=" << k;
        EXPECT_NE(first(k), exact(k));  // it is an estimate, not the exact trace
    }
}

TEST(MMEUniModel, FiniteDifferenceScoreMatchesDenseAndLeavesCAtThePoint) {
    const Model m = testmme::make_model();
    const Params1 q = point(0.7, 0.9);
    const Eigen::Vector2d exact = testmme::dense_reml(m, q.sa2, q.se2).score;
    Solvers s(m, MME_BACKEND_LDLT);
    const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, true);
    Eigen::VectorXd sc;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_FDIFF, m.Ainv, s.A, m.pack, q, s.C, ev.Py, 5, sc, AI));
    // The bound is looser than in the exact mode because a difference quotient has truncation
    // error and loses digits when close likelihoods are subtracted.
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(sc(k), exact(k), 1e-5 * (1.0 + std::abs(exact(k))));
    // The slopes need likelihoods at neighbouring points, so C has to be brought back to q before
    // the call returns; later products check this.
    EXPECT_TRUE(s.C.set_up_at(params1_point(q)));
    // The AI belongs to the point itself, as in the exact mode.
    Eigen::VectorXd sc_exact;
    Eigen::MatrixXd AI_exact;
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, s.A, m.pack, q, s.C, ev.Py, 5, sc_exact, AI_exact));
    EXPECT_LT((AI - AI_exact).norm(), 1e-10 * AI_exact.norm());
}

TEST(MMEUniModel, FiniteDifferenceDividesByTheSpacingOfFlooredTrialPoints) {
    // At sa2 just above its floor the lower trial point is raised to the floor, so
    // the spacing is smaller than 2h; the score must still be the slope.
    const Model m = testmme::make_model();
    const double floor_a = 1e-7 * m.pack.var_y;
    // The point lies 2e-5 above the floor. If the step h were 1e-4, the trial points would be h +
    // 2e-5 = 1.2e-4 apart, and dividing by 2h = 2e-4 would return 0.6 of the slope.
    const Params1 q = point(floor_a + 2e-5, 0.9);
    const Eigen::Vector2d exact = testmme::dense_reml(m, q.sa2, q.se2).score;
    Solvers s(m, MME_BACKEND_LDLT);
    const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, q, s.C, true);
    ASSERT_TRUE(ev.ok);
    Eigen::VectorXd sc;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_FDIFF, m.Ainv, s.A, m.pack, q, s.C, ev.Py, 5, sc, AI));
    // Component 1 is left out because se2 = 0.9 is far from its floor. The wider tolerance allows
    // for the first-order error of unevenly placed trial points.
    EXPECT_NEAR(sc(0), exact(0), 2e-3 * std::abs(exact(0)));
}

TEST(MMEUniModel, ProductsRefuseACoefficientMatrixSetUpAtAnotherPoint) {
    const Model m = testmme::make_model();
    Solvers s(m, MME_BACKEND_LDLT);
    ASSERT_TRUE(eval_reml_uni(m.Ainv, m.pack, point(0.7, 0.9), s.C, false).ok);
    Eigen::VectorXd out;
    // C was set up at (0.7, 0.9), so a change in se2 alone must be enough for the product to throw
    // instead of mixing two points.
    EXPECT_THROW(apply_P_uni(m.pack, point(0.7, 1.0), s.C, m.pack.y, out), std::logic_error);
    // The score call sets C up again at its own point rather than using another.
    const EvalRes1 there = eval_reml_uni(m.Ainv, m.pack, point(0.5, 1.0), s.C, true);
    // This moves C to (2.0, 0.3) while there.Py still belongs to (0.5, 1.0), so the score below is
    // right only if the call sets C up afresh.
    ASSERT_TRUE(eval_reml_uni(m.Ainv, m.pack, point(2.0, 0.3), s.C, false).ok);
    Eigen::VectorXd sc, sc_ref;
    Eigen::MatrixXd AI, AI_ref;
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, s.A, m.pack, point(0.5, 1.0), s.C, there.Py, 5, sc,
                                              AI));
    const Eigen::Vector2d exact = testmme::dense_reml(m, 0.5, 1.0).score;
    EXPECT_NEAR(sc(0), exact(0), 1e-6 * (1 + std::abs(exact(0))));
    EXPECT_TRUE(s.C.set_up_at({0.5, 1.0}));
}

TEST(MMEUniModel, FailedProbeSolvesFailTheHutchinsonScore) {
    const Model m = testmme::make_model();
    Solvers s(m, MME_BACKEND_LDLT);
    const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, point(0.7, 0.9), s.C, true);
    ASSERT_TRUE(ev.ok);
    SparseInverseSolver failing;
    // The failure is placed in the relationship solver alone: one iteration cannot reach 1e-14,
    // while C stays a working LDLT solver. For PCG factorize still succeeds, so the error first
    // appears in the probe solves.
    failing.backend = MME_BACKEND_PCG;
    failing.use_float32 = 0;
    failing.pcg_maxit = 1;
    failing.pcg_tol = 1e-14;
    ASSERT_TRUE(failing.factorize(m.Ainv));
    // A failed solve comes back from the trace function as NaN, and the dispatch call below must
    // turn it into false.
    EXPECT_TRUE(std::isnan(trace_P_dV_hutch_uni(failing, m.pack, point(0.7, 0.9), s.C, 0, 5, HUTCH_TRACE_SEED)));
    Eigen::VectorXd sc;
    Eigen::MatrixXd AI;
    EXPECT_FALSE(compute_score_AI_uni_dispatch(TRACE_HUTCH, m.Ainv, failing, m.pack, point(0.7, 0.9), s.C, ev.Py, 5,
                                               sc, AI));
}

TEST(MMEUniModel, NoFixedEffectsWorksOnTheAnimalBlockAlone) {
    Model m = testmme::make_model();
    // The count, names and design must be emptied together, and the dense m.X with them, so that
    // both descriptions of the model agree on having no fixed effects.
    m.pack.p = 0;
    m.pack.beta_names.clear();
    m.pack.X = MMEDesign(m.pack.nobs, 0);
    m.X = Eigen::MatrixXd::Zero(m.pack.nobs, 0);
    Solvers s(m, MME_BACKEND_LDLT);
    const EvalRes1 ev = eval_reml_uni(m.Ainv, m.pack, point(0.7, 0.9), s.C, true);
    ASSERT_TRUE(ev.ok);
    // With no fixed effects P = V^-1.
    const Eigen::MatrixXd V = m.Z * m.A * m.Z.transpose() * 0.7 +
                              0.9 * Eigen::MatrixXd::Identity(m.pack.nobs, m.pack.nobs);
    EXPECT_LT((ev.Py - V.ldlt().solve(m.pack.y)).norm(), 1e-9 * ev.Py.norm());
    Eigen::VectorXd sc;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, s.A, m.pack, point(0.7, 0.9), s.C, ev.Py, 5, sc, AI));
    const Eigen::MatrixXd Vinv = V.inverse();
    const Eigen::VectorXd Py = Vinv * m.pack.y;
    // For the residual variance dV is the identity, so tr(P dV) becomes tr(V^-1) and the quadratic
    // form becomes Py'Py.
    EXPECT_NEAR(sc(1), -0.5 * (Vinv.trace() - Py.squaredNorm()), 1e-7);
}

}  // namespace
}  // namespace quennix
