// Eigen and low-rank REML on the youngest animals of a small inbred herd. Their
// Haseman-Elston start is poor (a negative slope puts sigma_e2 hundreds of times
// above var(y)); full AI steps from there once diverged to variances of 1e20
// and beyond and the result was still marked valid.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "reml_reference.h"
#include "pedigree_kinship_fixture.h"
#include "quiet_log.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/eigen_reml.h"
#include "reml_single/lowrank_reml.h"
#include "reml_single/reml_direct.h"

namespace quennix {

namespace {

struct PedigreeFit {
    DenseSingleVarianceRecord record;
    std::string log;
};

template <typename Run>
PedigreeFit fit_with(Run run) {
    remltest::QuietLog quiet;
    const DenseSingleVarianceRecord record = run(quiet.log());
    return {record, quiet.text()};
}

// The stop rule (a change in log-likelihood below 1e-5, 1e-6 for the low-rank
// method) leaves the AI iterations about 1e-3 (relative) from the optimum on
// these flat likelihoods; the log-likelihood there is within 1e-5 of the maximum.
TEST(SpectralPedigree, LegacyUpdateReachesTheOptimumFromAFarStart) {
    struct Case {
        double h2, scale;
        std::uint64_t seed;
    };
    const Case cases[] = {{0.3, 1.0, 1}, {0.3, 1e4, 4}, {0.7, 0.01, 3}, {0.99, 1.0, 5}, {0.01, 1.0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE("h2 " + std::to_string(c.h2) + " scale " + std::to_string(c.scale) + " seed " +
                     std::to_string(c.seed));
        const auto block = remltest::simulate_pedigree_block(240, c.scale * c.h2, c.scale * (1.0 - c.h2), c.seed);
        const reference::RemlOptimum best = reference::profile_reml_optimum(block.A22, block.X, block.y);
        const double best_logL =
            reference::dense_reml(block.A22, block.X, block.y, best.sigma_a2, best.sigma_e2, 1e-8).logL;

        const PedigreeFit direct = fit_with([&](Logger& log) {
            return Tolvary_direct(log, block.A22, block.X, block.y, 50, STEP_DEFAULT);
        });
        ASSERT_TRUE(direct.record.converged && direct.record.valid) << direct.log;
        EXPECT_NEAR(direct.record.h2, best.h2, 1e-3);

        // The eigen method in both precisions, and the low-rank method keeping
        // the whole spectrum, where it is the eigen method's model.
        const Eigen::MatrixXf A22_float = block.A22.cast<float>();
        const PedigreeFit fits[] = {
            fit_with([&](Logger& log) {
                return Tolvary_eig_optimized_with_HE(log, block.A22, block.X, block.y, 50, STEP_DEFAULT);
            }),
            fit_with([&](Logger& log) {
                return Tolvary_eig_optimized_with_HE(log, A22_float, block.X, block.y, 50, STEP_DEFAULT);
            }),
            fit_with([&](Logger& log) {
                return Tolvary_lowrank_adaptive_v3(log, block.A22, block.X, block.y, 1.0, 800, 50, STEP_DEFAULT);
            }),
        };
        const char* names[] = {"eigen", "eigen float", "low-rank"};
        for (int m = 0; m < 3; ++m) {
            SCOPED_TRACE(names[m]);
            const DenseSingleVarianceRecord& r = fits[m].record;
            ASSERT_TRUE(r.converged && r.valid) << fits[m].log;
            const double tolerance = m == 1 ? 1e-2 : 1e-3;  // single-precision eigenvectors
            EXPECT_NEAR(r.h2, best.h2, tolerance);
            EXPECT_NEAR(r.h2, direct.record.h2, tolerance);
            const double total = best.sigma_a2 + best.sigma_e2;
            EXPECT_NEAR(r.sigma_a2, best.sigma_a2, tolerance * total);
            EXPECT_NEAR(r.sigma_e2, best.sigma_e2, tolerance * total);
            if (m != 1) {
                const double at_fit =
                    reference::dense_reml(block.A22, block.X, block.y, r.sigma_a2, r.sigma_e2, 1e-8).logL;
                EXPECT_NEAR(at_fit, best_logL, 1e-5);
            }
        }
    }
}

}  // namespace

}  // namespace quennix
