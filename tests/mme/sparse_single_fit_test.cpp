// The sparse single-trait AI-REML fit against the REML optimum of the dense
// textbook likelihood (profiled over h2), with the trait in several units: the
// dogleg's trust region must not depend on the units of the variances, so it
// converges in about as many iterations as the line search, to the same point.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/run_log.h"
#include "mme/sparse_single_fit.h"
#include "mme_fixture.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {
namespace {

MMEUniFullResult fit(const testmme::Model& m, StepMethod step, Logger& log) {
    CSolver C;
    C.backend = MME_BACKEND_LDLT;
    SparseInverseSolver A;
    A.backend = MME_BACKEND_LDLT;
    EXPECT_TRUE(A.factorize(m.Ainv));
    SparseSingleFitSettings settings;
    settings.step_method = step;
    settings.trace_mode = TRACE_EXACT;
    return fit_sparse_single_trait(m.pack, m.Ainv, A, C, settings, log);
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

}  // namespace
}  // namespace quennix
