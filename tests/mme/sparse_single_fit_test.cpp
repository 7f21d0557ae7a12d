// The sparse single-trait AI-REML fit against the REML optimum of the dense
// textbook likelihood (profiled over h2), with the trait in several units: the
// dogleg's trust region must not depend on the units of the variances, so it
// converges in about as many iterations as the line search, to the same point.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/run_log.h"
#include "mme/sparse_single_fit.h"
#include "mme/sparse_single_predict.h"
#include "mme_fixture.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {
namespace {

// The fit with C's back end for both solvers; C is left for a prediction.
MMEUniFullResult fit_with(const testmme::Model& m, CSolver& C, StepMethod step, TraceMode trace, Logger& log) {
    SparseInverseSolver A;
    A.backend = C.backend;
    EXPECT_TRUE(A.factorize(m.Ainv));
    SparseSingleFitSettings settings;
    settings.step_method = step;
    settings.trace_mode = trace;
    return fit_sparse_single_trait(m.pack, m.Ainv, A, C, settings, log);
}

MMEUniFullResult fit(const testmme::Model& m, StepMethod step, Logger& log) {
    CSolver C;
    C.backend = MME_BACKEND_LDLT;
    return fit_with(m, C, step, TRACE_EXACT, log);
}

TEST(SparseSingleFit, DoglegAndLineSearchReachTheDenseOptimumInAnyUnits) {
    testutil::TempDir dir;
    Logger log(dir.file("fit.log"));
    const testmme::Model base = testmme::make_model(80, 10, 7, true, 0.8, 1.0);
    // Variances from 1e-4 to 100 times those of the simulation: the AI entries
    // scale by the inverse square, which a radius in the variances' own units
    // does not follow.
    for (double scale : {1.0, 0.01, 0.1, 10.0}) {
        testmme::Model m = base;
        m.pack.y *= scale;
        m.pack.var_y *= scale * scale;
        const reference::RemlOptimum opt = reference::profile_reml_optimum(testmme::dV(m, 0), m.X, m.pack.y);
        ASSERT_GT(opt.h2, 0.1) << "an interior optimum";
        const double total = opt.sigma_a2 + opt.sigma_e2;
        const MMEUniFullResult line = fit(m, STEP_LINE_SEARCH, log);
        const MMEUniFullResult dogleg = fit(m, STEP_DOGLEG, log);
        for (const MMEUniFullResult* f : {&line, &dogleg}) {
            const std::string name = f->step_name + " at scale " + std::to_string(scale);
            EXPECT_TRUE(f->converged) << name;
            // The stop rule (relative logL change) leaves the estimates this close.
            EXPECT_NEAR(f->params.sa2, opt.sigma_a2, 5e-4 * total) << name;
            EXPECT_NEAR(f->params.se2, opt.sigma_e2, 5e-4 * total) << name;
            EXPECT_NEAR(f->logL, line.logL, 1e-6 * std::abs(line.logL)) << name;
        }
        EXPECT_LE(dogleg.iterations, line.iterations + 2) << "scale " << scale;
    }
}

TEST(SparseSingleFit, BlupOnTheFitsOwnRecordsUsesTheCTheFitLeftSetUp) {
    // Records standardised once for fit and BLUP: C stays set up at the fit's
    // final point and the BLUP equals the dense one at the reported variances.
    testutil::TempDir dir;
    Logger log(dir.file("keep.log"));
    const testmme::Model m = testmme::make_model(80, 10, 7, true, 0.8, 1.0);
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        CSolver C;
        C.backend = backend;
        C.pcg_tol = 1e-10;
        C.pcg_maxit = 5000;
        SparseInverseSolver A;
        A.backend = backend;
        ASSERT_TRUE(A.factorize(m.Ainv));
        SparseSingleFitSettings settings;
        settings.trace_mode = TRACE_EXACT;
        const StandardisedPack1 records = standardise_pack1(m.pack);
        const MMEUniFullResult fit = fit_sparse_single_trait(records, m.Ainv, A, C, settings, log);
        ASSERT_TRUE(C.set_up_at(params1_point(fit.standardised_params))) << "backend " << backend;
        const BLUPSol1 blup =
            predict_sparse_single_trait(m.Ainv, records, fit.params, C, &fit.standardised_params).blup;
        ASSERT_TRUE(blup.ok);
        EXPECT_TRUE(C.set_up_at(params1_point(fit.standardised_params)));
        Eigen::VectorXd b, u;
        testmme::dense_blup(m, fit.params.sa2, fit.params.se2, b, u);
        const double tol = backend == MME_BACKEND_LDLT ? 1e-8 : 1e-5;
        EXPECT_LT((blup.u - u).norm(), tol * u.norm()) << "backend " << backend;
        EXPECT_LT((blup.beta - b).norm(), tol * b.norm()) << "backend " << backend;
    }
}

// The trait in other units: y -> c y + shift. REML moves the variances by c^2
// and nothing else; the log-likelihood (without constants) by -(n - p) ln|c|;
// the breeding values by c. Each back end is compared with its own fit of the
// trait as simulated, and that fit with the dense textbook optimum and BLUP.
struct UnitsCase {
    double c, shift;
};

class SparseSingleFitUnits : public ::testing::TestWithParam<MMESolverBackend> {};

struct UnitsFit {
    MMEUniFullResult fit;
    BLUPSol1 blup;
};

UnitsFit fit_in_units(const testmme::Model& m, MMESolverBackend backend, Logger& log) {
    CSolver C;
    C.backend = backend;
    // The route's default trace is Hutchinson's; exact traces are the small-data choice.
    UnitsFit out;
    out.fit = fit_with(m, C, STEP_DEFAULT, backend == MME_BACKEND_PCG ? TRACE_HUTCH : TRACE_EXACT, log);
    out.blup = predict_sparse_single_trait(m.Ainv, standardise_pack1(m.pack), out.fit.params, C).blup;
    return out;
}

TEST_P(SparseSingleFitUnits, EstimatesFollowTheTraitsUnits) {
    const MMESolverBackend backend = GetParam();
    const bool pcg = backend == MME_BACKEND_PCG;
    testutil::TempDir dir;
    Logger log(dir.file("units.log"));
    const testmme::Model base = testmme::make_model(80, 10, 7, true, 0.8, 1.0);
    const UnitsFit ref = fit_in_units(base, backend, log);
    ASSERT_TRUE(ref.blup.ok);
    const double h2 = ref.fit.params.sa2 / (ref.fit.params.sa2 + ref.fit.params.se2);

    // The unscaled fit against the dense REML optimum and the dense BLUP at the
    // fitted point. The PCG back end estimates log|C| from 12 Lanczos probes and
    // the score from 48 Hutchinson probes: on 64 records its optimum is off by
    // that Monte-Carlo error (0.044 here), not by rounding.
    const reference::RemlOptimum opt = reference::profile_reml_optimum(testmme::dV(base, 0), base.X, base.pack.y);
    EXPECT_NEAR(h2, opt.h2, pcg ? 6e-2 : 1e-3);
    EXPECT_TRUE(ref.fit.converged);
    Eigen::VectorXd b_dense, u_dense;
    testmme::dense_blup(base, ref.fit.params.sa2, ref.fit.params.se2, b_dense, u_dense);
    const double u_size = u_dense.cwiseAbs().maxCoeff();
    EXPECT_LT((ref.blup.u - u_dense).cwiseAbs().maxCoeff(), (pcg ? 1e-4 : 1e-8) * u_size);

    const UnitsCase cases[] = {{1e-6, 0.0}, {1e-3, 0.0}, {1e3, 0.0}, {1e6, 0.0}, {1.0, 1e9}};
    const double n_minus_p = base.pack.nobs - base.pack.p;
    // Equal to rounding under LDLT; under PCG the solves stop at a relative
    // residual of 1e-6 wherever the iterates are.
    const double tol = pcg ? 1e-5 : 1e-6;
    for (const UnitsCase& k : cases) {
        testmme::Model m = base;
        m.pack.y = k.c * base.pack.y.array() + k.shift;
        m.pack.var_y = base.pack.var_y * k.c * k.c;
        const UnitsFit scaled = fit_in_units(m, backend, log);
        const std::string name = std::string(pcg ? "pcg" : "ldlt") + " c=" + std::to_string(k.c) +
                                 " shift=" + std::to_string(k.shift);
        const MMEUniFullResult& f = scaled.fit;
        const double c2 = k.c * k.c;
        EXPECT_NEAR(f.params.sa2 / (f.params.sa2 + f.params.se2), h2, tol) << name;
        EXPECT_NEAR(f.params.sa2 / c2, ref.fit.params.sa2, tol * ref.fit.params.sa2) << name;
        EXPECT_NEAR(f.params.se2 / c2, ref.fit.params.se2, tol * ref.fit.params.se2) << name;
        EXPECT_EQ(f.converged, ref.fit.converged) << name;
        EXPECT_EQ(f.practical, ref.fit.practical) << name;
        EXPECT_EQ(f.iterations, ref.fit.iterations) << name;
        EXPECT_NEAR(f.logL, ref.fit.logL - n_minus_p * std::log(k.c), 1e-6 * std::abs(ref.fit.logL)) << name;
        ASSERT_EQ(f.se_valid, ref.fit.se_valid) << name;
        if (f.se_valid) {
            EXPECT_NEAR(f.se.se(0) / c2, ref.fit.se.se(0), 1e-4 * ref.fit.se.se(0)) << name;
            EXPECT_NEAR(f.se.se(1) / c2, ref.fit.se.se(1), 1e-4 * ref.fit.se.se(1)) << name;
            EXPECT_NEAR(f.se.se_h2, ref.fit.se.se_h2, 1e-4 * ref.fit.se.se_h2) << name;
        }
        ASSERT_TRUE(scaled.blup.ok) << name;
        EXPECT_LT((scaled.blup.u / k.c - ref.blup.u).cwiseAbs().maxCoeff(), 1e-4 * u_size) << name;
    }
}

// A simulated pedigree large enough that the probes' noise matters.
const testmme::Model& pedigree_model() {
    static const testmme::Model m = testmme::make_model(600, 60, 23, true, 1.0, 1.0);
    return m;
}

MMEUniFullResult fit_route(const testmme::Model& m, MMESolverBackend backend, TraceMode trace, Logger& log) {
    CSolver C;
    C.backend = backend;
    return fit_with(m, C, STEP_DEFAULT, trace, log);
}

// The Hutchinson score's Monte-Carlo SE against the spread Rademacher probes
// have on the dense textbook matrices: Var(z'Sz) = 2 sum_{i != j} S_ij^2 with
// S the symmetric part of P dV_k; and the score itself against the exact one.
TEST(SparseSingleScore, HutchinsonScoreCarriesItsMonteCarloError) {
    const testmme::Model m = testmme::make_model(150, 15, 5, true, 0.8, 1.0);
    const Params1 at{0.7, 1.1, true};
    CSolver C;
    C.backend = MME_BACKEND_LDLT;
    SparseInverseSolver A;
    A.backend = MME_BACKEND_LDLT;
    ASSERT_TRUE(A.factorize(m.Ainv));
    const EvalRes1 eval = eval_reml_uni(m.Ainv, m.pack, at, C, true);
    ASSERT_TRUE(eval.ok);
    const int probes = 48;
    Eigen::VectorXd score, mc_se;
    Eigen::MatrixXd AI;
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_HUTCH, m.Ainv, A, m.pack, at, C, eval.Py, probes, score, AI,
                                              HUTCH_TRACE_SEED, &mc_se));
    const reference::DenseReml d = testmme::dense_reml(m, at.sa2, at.se2);
    for (int k = 0; k < 2; ++k) {
        const Eigen::MatrixXd PdV = d.P * testmme::dV(m, k);
        const Eigen::MatrixXd S = 0.5 * (PdV + PdV.transpose());
        const double off = S.squaredNorm() - S.diagonal().squaredNorm();
        const double want = 0.5 * std::sqrt(2.0 * off / probes);
        // The sample SD of 48 terms is within about 10 % of the true one.
        EXPECT_NEAR(mc_se(k), want, 0.3 * want) << "component " << k;
        EXPECT_LT(std::abs(score(k) - d.score(k)), 4.0 * want) << "component " << k;
    }
    // Exact traces have no Monte-Carlo error.
    ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, A, m.pack, at, C, eval.Py, probes, score, AI,
                                              HUTCH_TRACE_SEED, &mc_se));
    EXPECT_EQ(mc_se.norm(), 0.0);
}

// The default route (LDLT, Hutchinson traces) stops when a step is rejected in
// the score's noise; it then says how far it is, and its SEs come from the final AI.
TEST(SparseSingleFit, StochasticFitThatStopsSaysHowFarItIs) {
    const testmme::Model& m = pedigree_model();
    testutil::TempDir dir;
    Logger log(dir.file("hutch.log"));
    const MMEUniFullResult exact = fit_route(m, MME_BACKEND_LDLT, TRACE_EXACT, log);
    const MMEUniFullResult hutch = fit_route(m, MME_BACKEND_LDLT, TRACE_HUTCH, log);
    ASSERT_TRUE(exact.converged);
    EXPECT_FALSE(exact.stopped_in_noise_check) << "exact traces have no Monte-Carlo error";
    // It stopped on a rejected step, a small part of an SE from the optimum.
    ASSERT_TRUE(hutch.stopped_in_noise_check);
    EXPECT_FALSE(hutch.converged);
    EXPECT_TRUE(hutch.se_valid);
    EXPECT_LT(std::abs(hutch.params.sa2 - exact.params.sa2), 0.2 * exact.se.se(0));
    EXPECT_NEAR(hutch.se.se(0), exact.se.se(0), 0.05 * exact.se.se(0));
    const double ratio = hutch.score_norm / hutch.score_mc_se;
    const std::string line = monte_carlo_distance_line(hutch);
    EXPECT_EQ(line.find("Score norm at the final point: "), 0u) << line;
    EXPECT_EQ(line.find("within the traces' Monte-Carlo error of the optimum") != std::string::npos, ratio < 2.0)
        << line;
}

// A PCG fit with finite-difference scores, and the Monte-Carlo SD of the root
// of its score: that score's only stochastic part is one estimate of tr(P), whose
// error e moves the score by e (se2 / sa2, -1) / 2 and the root by AI^-1 of that,
// with Var(e) = 2 sum_{i != j} P_ij^2 / m for m Rademacher probes (from the dense
// textbook P at the exact optimum).
struct FdiffRoot {
    MMEUniFullResult fit;
    Eigen::Vector2d sd;
};

FdiffRoot pcg_fdiff_fit(const testmme::Model& m, const MMEUniFullResult& exact, int score_probes, Logger& log) {
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    SparseInverseSolver A;
    A.backend = MME_BACKEND_PCG;
    EXPECT_TRUE(A.factorize(m.Ainv));
    SparseSingleFitSettings settings;
    settings.trace_mode = TRACE_FDIFF;
    settings.hutch_probes = score_probes;
    FdiffRoot out;
    out.fit = fit_sparse_single_trait(m.pack, m.Ainv, A, C, settings, log);
    const reference::DenseReml d = testmme::dense_reml(m, exact.params.sa2, exact.params.se2);
    const double off_diagonal = d.P.squaredNorm() - d.P.diagonal().squaredNorm();
    const Eigen::Vector2d g(0.5 * exact.params.se2 / exact.params.sa2, -0.5);
    out.sd = std::sqrt(2.0 * off_diagonal / logdet_slope_probes(score_probes)) * d.AI.ldlt().solve(g).cwiseAbs();
    return out;
}

// Finite differences under PCG, where log|C| is an SLQ estimate: its
// differences are smooth but carry the estimate's Monte-Carlo error (with 12
// probes the score's sa2 entry came out half its exact value and the fit
// stopped 14 % off in sa2). The score must match the exact one within its
// stated Monte-Carlo error.
TEST(SparseSingleFit, PcgFiniteDifferenceScoreReachesTheExactOptimum) {
    const testmme::Model& m = pedigree_model();
    testutil::TempDir dir;
    Logger log(dir.file("fdiff.log"));
    const MMEUniFullResult exact = fit_route(m, MME_BACKEND_LDLT, TRACE_EXACT, log);
    ASSERT_TRUE(exact.converged);

    SparseInverseSolver A;
    A.backend = MME_BACKEND_LDLT;
    ASSERT_TRUE(A.factorize(m.Ainv));
    for (const Params1& at : {exact.params, Params1{0.6 * exact.params.sa2, 1.2 * exact.params.se2, true}}) {
        CSolver ldlt, pcg;
        ldlt.backend = MME_BACKEND_LDLT;
        pcg.backend = MME_BACKEND_PCG;
        Eigen::VectorXd want, got, mc_se;
        Eigen::MatrixXd AI;
        const EvalRes1 e = eval_reml_uni(m.Ainv, m.pack, at, ldlt, true);
        ASSERT_TRUE(e.ok);
        ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_EXACT, m.Ainv, A, m.pack, at, ldlt, e.Py, 48, want, AI));
        ASSERT_TRUE(compute_score_AI_uni_dispatch(TRACE_FDIFF, m.Ainv, A, m.pack, at, pcg, e.Py, 48, got, AI,
                                                  HUTCH_TRACE_SEED, &mc_se));
        for (int k = 0; k < 2; ++k) {
            EXPECT_GT(mc_se(k), 0.0);
            EXPECT_LT(std::abs(got(k) - want(k)), 4.0 * mc_se(k))
                << "entry " << k << ": " << got(k) << " against " << want(k) << ", MC SE " << mc_se(k);
        }
    }

    // The fit stops where its own score vanishes (the line search ranks by log|C|
    // carried from the score's slopes; ranked by the SLQ estimate it stalled at
    // that estimate's optimum, 1.5 % and 1.7 % off, with the score there near
    // its Monte-Carlo SE), within the Monte-Carlo error of that root.
    const FdiffRoot root = pcg_fdiff_fit(m, exact, 48, log);
    EXPECT_TRUE(root.fit.converged || root.fit.practical);
    EXPECT_LT(root.fit.score_norm, 0.05 * root.fit.score_mc_se);
    EXPECT_NEAR(root.fit.params.sa2, exact.params.sa2, 3.0 * root.sd(0));
    EXPECT_NEAR(root.fit.params.se2, exact.params.se2, 3.0 * root.sd(1));
}

// With 25 times the default probes (--hutch-score 1200) the root's Monte-Carlo
// SD is 0.43 % of sa2 on this pedigree, and the fit lands within 1 % of the
// exact optimum (the default's SD is 2.2 %, a tenth of sa2's SE).
TEST(SparseSingleFit, PcgFiniteDifferenceWithMoreProbesLandsWithinOnePercent) {
    const testmme::Model& m = pedigree_model();
    testutil::TempDir dir;
    Logger log(dir.file("fdiff.log"));
    const MMEUniFullResult exact = fit_route(m, MME_BACKEND_LDLT, TRACE_EXACT, log);
    ASSERT_TRUE(exact.converged);
    const FdiffRoot root = pcg_fdiff_fit(m, exact, 1200, log);
    EXPECT_TRUE(root.fit.converged);
    EXPECT_LT(root.sd(0), 0.005 * exact.params.sa2);
    EXPECT_NEAR(root.fit.params.sa2, exact.params.sa2, 0.01 * exact.params.sa2);
    EXPECT_NEAR(root.fit.params.se2, exact.params.se2, 0.01 * exact.params.se2);
}

INSTANTIATE_TEST_SUITE_P(Backends, SparseSingleFitUnits, ::testing::Values(MME_BACKEND_LDLT, MME_BACKEND_PCG),
                         [](const ::testing::TestParamInfo<MMESolverBackend>& info) {
                             return std::string(info.param == MME_BACKEND_PCG ? "pcg" : "ldlt");
                         });

}  // namespace
}  // namespace quennix
