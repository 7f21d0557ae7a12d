/*
 * Runs the low-rank REML fit against the exact engine on one shared data set, then feeds it inputs
 * it must refuse. The first test fits the same kernels, design and trait with both engines, once
 * per step rule, and compares estimates, iteration counts and log text. The second turns each
 * refused call into its message and checks that nothing was logged before the refusal.
 */
#include "reml_multi/lowrank_reml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "multi_fixtures.h"
#include "reml_multi/exact_reml.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

// The static local is built on the first call and then shared by both tests, which only read it.
const Problem& lowrank_reml_problem() {
    static const Problem p = families_in_pens(90, 6, 200, 9, vec({10, 0.5}), vec({2, 1, 1.5}), 81);
    return p;
}

// With a budget of n K and ratio 1 every eigenpair is kept: the low-rank fit
// takes the exact engine's path from the same start, so they agree to 1e-6.
TEST(LowRankReml, FullRankEqualsExactAi) {
    const Problem& p = lowrank_reml_problem();
    struct Case {
        StepMethod rule;
        const char* lowrank, *exact;
    };
    for (const Case& c : {Case{STEP_DEFAULT, "REML-LowRank-Dogleg", "REML-ExactAI-Dogleg"},
                          Case{STEP_LINE_SEARCH, "REML-LowRank-LineSearch", "REML-ExactAI-LineSearch"}}) {
        // Fresh logs per case, so the text searched below comes from this step rule alone.
        TempLog t1, t2;
        // With 90 records and two kernels there are at most 180 eigenpairs, so the cap of 1000
        // never bites and the ratio of 1.0 drops none.
        const MultiComponentREMLResult lr =
            estimateVarianceByREML_LowRank(p.kernels, p.X, p.y, {"A", "P"}, t1.log, 30, 1.0, 1000, c.rule);
        const MultiComponentREMLResult ex =
            estimateVarianceByREML_Fast(p.kernels, p.X, p.y, {"A", "P"}, t2.log, 30, c.rule);
        EXPECT_STREQ(known_method_breakdown(lr.method).label, c.lowrank);
        EXPECT_STREQ(known_method_breakdown(ex.method).label, c.exact);
        // Equal iteration counts show that both engines took the same steps; equal estimates alone
        // would also pass if they reached one optimum by different routes.
        EXPECT_EQ(lr.iterations, ex.iterations);
        EXPECT_EQ(lr.converged, ex.converged);
        EXPECT_NEAR(lr.logL, ex.logL, 1e-6 * std::fabs(ex.logL));
        // Three variances, the two kernels and then the residual, against only two shares in h2,
        // hence the shorter loop below.
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(lr.sigma[i], ex.sigma[i], 1e-6 * ex.sigma[i]) << c.lowrank << " " << i;
            EXPECT_NEAR(lr.sigma_se[i], ex.sigma_se[i], 1e-6 * ex.sigma_se[i]) << c.lowrank << " " << i;
        }
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(lr.h2[i], ex.h2[i], 1e-6 * ex.h2[i]);
        // No random probes may be involved, or the tolerance of 1e-6 would have to allow for
        // sampling noise.
        EXPECT_EQ(lr.probes_used, 0);
        EXPECT_EQ(lr.trace.size(), ex.trace.size());

        const std::string log = t1.text();
        for (const std::string& piece :
             {std::string("🚀 Multi-component Low-rank AI-REML\n"),
              std::string("  ✓ Step controller: ") +
                  (c.rule == STEP_LINE_SEARCH ? "backtracking line search" : "projected trust-region dogleg") +
                  " in low-rank AI space\n",
              std::string("  Parameters: target ratio=100.00%, max total rank=1000\n\n"),
              std::string("Low-rank REML iterations:\n\n") + std::string(122, '-') + "\n  Iter              LogL" +
                  "            A            P     sigma_e2         dLogL    NRfrac     |score|    active\n"})
            EXPECT_NE(log.find(piece), std::string::npos) << piece;
        EXPECT_LT(log.find("🔎 Kernel correlation diagnostics"), log.find("🔻 Building multi-component"));
        EXPECT_LT(log.find("🔻 Building multi-component"), log.find("Initial values (OLS-residual HE):"));
    }
}

TEST(LowRankReml, RefusesBadDimensions) {
    const Problem& p = lowrank_reml_problem();
    TempLog t;
    // Gives the message of a runtime_error or of a type derived from it, and "no error" if the
    // call returns, so a missing check shows up as a plain text mismatch.
    auto message = [&](const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X) {
        try {
            estimateVarianceByREML_LowRank(kernels, X, p.y, {}, t.log, 30, 0.95, 800, STEP_DEFAULT);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message({}, p.X), "estimateVarianceByREML_LowRank: invalid dimensions");
    EXPECT_EQ(message(p.kernels, Eigen::MatrixXd(p.y.size(), 0)), "estimateVarianceByREML_LowRank: invalid dimensions");
    EXPECT_EQ(message({p.kernels[0], Eigen::MatrixXd::Identity(5, 5)}, p.X),
              "estimateVarianceByREML_LowRank: kinship dimension mismatch");
    // The log is still empty after three refused calls: the dimension checks come before the first
    // line of output.
    EXPECT_EQ(t.text(), "");
}

}  // namespace

}  // namespace quennix
