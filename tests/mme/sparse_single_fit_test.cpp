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

INSTANTIATE_TEST_SUITE_P(Backends, SparseSingleFitUnits, ::testing::Values(MME_BACKEND_LDLT, MME_BACKEND_PCG),
                         [](const ::testing::TestParamInfo<MMESolverBackend>& info) {
                             return std::string(info.param == MME_BACKEND_PCG ? "pcg" : "ldlt");
                         });

}  // namespace
}  // namespace quennix
