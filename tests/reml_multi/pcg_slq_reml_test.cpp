#include "reml_multi/pcg_slq_reml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/errors.h"
#include "multi_fixtures.h"
#include "reml_multi/exact_evaluation.h"
#include "reml_multi/exact_reml.h"
#include "reml_multi/fit_summary.h"
#include "reml_multi/pcg_slq_evaluation.h"

namespace quennix {

namespace {

using namespace multi_fixtures;

const Problem& pcg_reml_problem() {
    static const Problem p = families_in_pens(200, 8, 400, 20, vec({20, 0.3}), vec({2, 1, 1.5}), 51);
    return p;
}

std::vector<Eigen::MatrixXf> pcg_reml_single(const std::vector<Eigen::MatrixXd>& kernels) {
    std::vector<Eigen::MatrixXf> out;
    for (const auto& K : kernels) out.push_back(K.cast<float>());
    return out;
}

template <typename KernelMatrix>
MultiComponentREMLResult fit(const std::vector<KernelMatrix>& kernels, Logger& log, int probes = 48,
                             SLQProbeDist dist = SLQ_PROBE_RADEMACHER, std::uint64_t seed = 20260422ULL,
                             StepMethod step = STEP_DEFAULT, ComputePrecision precision = PRECISION_FLOAT64,
                             int maxit = MULTI_PCG_SLQ_MAXIT, double tol = MULTI_PCG_SLQ_TOL) {
    const Problem& p = pcg_reml_problem();
    return estimateVarianceByREML_PCG_SLQ(kernels, p.X, p.y, {"A", "P"}, log, 30, probes,
                                          MULTI_PCG_SLQ_LANCZOS_STEPS, maxit, tol, dist, seed, step, precision);
}

// The exact-AI fit on the same kernels is the reference. Its logL is exact;
// the PCG-SLQ logL is an SLQ estimate whose Monte-Carlo SE the fit reports,
// and a solver error that enters y'Py at second order, so 4 SEs plus 1e-6
// relative. The estimates move with the score noise: dsigma = AI^-1 dscore,
// each score entry off by at most its SE (mc_score_se_max), so estimate i may
// miss by 4 mc_score_se_max ||row i of AI^-1||; both fits also stop on a
// log-likelihood change of 1e-6 relative, short of the maximum by about
// 5e-4 of each estimate (the exact engine's own tests), so 2e-3 relative more.
// (Over eight seeds the estimates here spread by about 0.04, a quarter to a
// half of the first term.)
void expect_close_to_exact(const MultiComponentREMLResult& got, const std::vector<Eigen::MatrixXd>& kernels,
                           const char* what) {
    const Problem& p = pcg_reml_problem();
    TempLog t;
    const MultiComponentREMLResult exact =
        estimateVarianceByREML_Fast(kernels, p.X, p.y, {"A", "P"}, t.log, 30, STEP_DOGLEG);
    const MultiREMLEvalCommon at_exact = eval_multi_reml_exact(kernels, p.X, p.y, exact.sigma, true);
    ASSERT_TRUE(at_exact.ok);
    const Eigen::MatrixXd C = at_exact.ai.inverse();
    EXPECT_TRUE(got.converged) << what;
    EXPECT_GT(got.mc_logL_se, 0.0) << what;
    EXPECT_NEAR(got.logL, exact.logL, 4.0 * got.mc_logL_se + 1e-6 * std::fabs(exact.logL)) << what;
    for (int i = 0; i < 3; ++i) {
        const double mc = 4.0 * got.mc_score_se_max * C.row(i).norm();
        EXPECT_NEAR(got.sigma[i], exact.sigma[i], mc + 2e-3 * exact.sigma[i]) << what << " component " << i;
        // The standard errors come from an AI that carries only solver error.
        EXPECT_NEAR(got.sigma_se[i], exact.sigma_se[i], 0.05 * exact.sigma_se[i]) << what << " component " << i;
    }
}

TEST(MultiPcgSlqReml, EstimatesAgreeWithExactAiWithinMonteCarloError) {
    const Problem& p = pcg_reml_problem();
    {
        TempLog t;
        const MultiComponentREMLResult r = fit(p.kernels, t.log);
        EXPECT_STREQ(known_method_breakdown(r.method).label, "REML-PCG-SLQ-Dogleg");
        expect_close_to_exact(r, p.kernels, "double kernels");
        EXPECT_GE(r.probes_used, 48);
        EXPECT_EQ(r.trace.size(), static_cast<std::size_t>(r.iterations));
        EXPECT_GE(r.trace.front().probes_used, 48);
    }
    {
        // Single-precision kernels against the exact fit on the same values in double.
        std::vector<Eigen::MatrixXd> rounded;
        for (const auto& K : pcg_reml_single(p.kernels)) rounded.push_back(K.cast<double>());
        TempLog t;
        const MultiComponentREMLResult r = fit(pcg_reml_single(p.kernels), t.log, 48, SLQ_PROBE_RADEMACHER, 20260422ULL,
                                               STEP_LINE_SEARCH, PRECISION_FLOAT32);
        EXPECT_STREQ(known_method_breakdown(r.method).label, "REML-PCG-SLQ-LineSearch");
        expect_close_to_exact(r, rounded, "pcg_reml_single-precision kernels, line search");
    }
}

TEST(MultiPcgSlqReml, RunsRepeatExactlyAndProbeSettingsChangeThem) {
    const Problem& p = pcg_reml_problem();
    auto run = [&](SLQProbeDist dist, std::uint64_t seed, std::string* log_text) {
        TempLog t;
        MultiComponentREMLResult r = fit(pcg_reml_single(p.kernels), t.log, 8, dist, seed);
        if (log_text) *log_text = t.text();
        return r;
    };
    std::string log1, log2;
    const MultiComponentREMLResult a = run(SLQ_PROBE_RADEMACHER, 20260422ULL, &log1);
    const MultiComponentREMLResult b = run(SLQ_PROBE_RADEMACHER, 20260422ULL, &log2);
    EXPECT_EQ(a.sigma, b.sigma);
    EXPECT_EQ(a.sigma_se, b.sigma_se);
    EXPECT_EQ(a.logL, b.logL);
    EXPECT_EQ(log1, log2);
    for (const auto& other : {run(SLQ_PROBE_GAUSSIAN, 20260422ULL, nullptr), run(SLQ_PROBE_RADEMACHER, 7ULL, nullptr)}) {
        EXPECT_NE(other.logL, a.logL);
        EXPECT_NE(other.sigma, a.sigma);
    }
    EXPECT_EQ(run(SLQ_PROBE_GAUSSIAN, 7ULL, nullptr).sigma, run(SLQ_PROBE_GAUSSIAN, 7ULL, nullptr).sigma);
}

TEST(MultiPcgSlqReml, LogsBannerSettingsAndIterationTable) {
    const Problem& p = pcg_reml_problem();
    TempLog t;
    const MultiComponentREMLResult r =
        fit(p.kernels, t.log, 3, SLQ_PROBE_GAUSSIAN, 99ULL, STEP_GCTA_AI, PRECISION_FLOAT32);
    const std::string log = t.text();
    for (const std::string& piece :
         {std::string("\n") + std::string(90, '=') + "\n🚀 Multi-component PCG-SLQ AI-REML\n" + std::string(90, '=') +
              "\n\nAlgorithm:\n  ✓ PCG solves for V^{-1} operations; no explicit inverse of V\n",
          std::string("  ✓ Step controller: projected trust-region dogleg with stochastic LogL tolerance\n"),
          std::string("  ✓ Compute precision: float32 dense kernel storage/matvec; optimizer/scalars remain float64\n"
                      "  Parameters: min probes=5, probe dist=gaussian, probe seed=99, Lanczos k=30, PCG maxit=500, "
                      "PCG tol=1e-05\n\n"),
          std::string("PCG-SLQ REML iterations:\n\n") + std::string(122, '-') + "\n  Iter              LogL" +
              "            A            P     sigma_e2         dLogL    NRfrac       mcSE       m     |score|" +
              "    active\n",
          std::string("Initial values (OLS-residual HE):\n")})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    EXPECT_STREQ(known_method_breakdown(r.method).label, "REML-PCG-SLQ-Dogleg");
    // The final evaluation starts from 20 probes, whatever the floor of the fit.
    EXPECT_GE(r.probes_used, 20);
    EXPECT_LT(log.find("🔎 Kernel correlation diagnostics"), log.find("Initial values (OLS-residual HE):"));
}

TEST(MultiPcgSlqReml, IterationTableWithManyKernels) {
    TempLog t;
    MultiComponentREMLIterTraceRecord rec;
    rec.iter = 1;
    rec.logL = -12.5;
    rec.sigma = vec({1, 2, 3, 4, 5, 6});
    rec.mc_logL_se = 0.0123;
    rec.probes_used = 48;
    log_multi_reml_iteration_table(t.log, "PCG-SLQ REML iterations:", {rec}, 5, {"a", "b", "c", "d", "e"}, true);
    const std::string log = t.text();
    EXPECT_NE(log.find("            a            b            c            d     ...     sigma_e2         dLogL"
                       "    NRfrac       mcSE       m"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("     1          -12.5000       1.0000       2.0000       3.0000       4.0000     ...       "
                       "6.0000      0.00e+00     0.000   1.23e-02      48"),
              std::string::npos)
        << log;
}

TEST(MultiPcgSlqReml, RefusesBadInputAndFailsWithoutAnyEvaluation) {
    const Problem& p = pcg_reml_problem();
    {
        TempLog t;
        const std::vector<Eigen::MatrixXd> small = {Eigen::MatrixXd::Identity(3, 3), Eigen::MatrixXd::Identity(3, 3)};
        const Eigen::VectorXd y = vec({1, 2, 3, 4});
        try {
            estimateVarianceByREML_PCG_SLQ(small, Eigen::MatrixXd::Ones(4, 1), y, {}, t.log, 30, 48, 30, 500, 1e-5,
                                           SLQ_PROBE_RADEMACHER, 1ULL, STEP_DEFAULT, PRECISION_FLOAT64);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "estimateVarianceByREML_PCG_SLQ: kinship dimension mismatch");
        }
        EXPECT_EQ(t.text(), "");
    }
    {
        TempLog t;
        try {
            estimateVarianceByREML_PCG_SLQ(p.kernels, Eigen::MatrixXd(p.y.size(), 0), p.y, {}, t.log, 30, 48, 30,
                                           500, 1e-5, SLQ_PROBE_RADEMACHER, 1ULL, STEP_DEFAULT, PRECISION_FLOAT64);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "estimateVarianceByREML_PCG_SLQ: invalid dimensions");
        }
    }
    {
        // One PCG iteration never solves V^-1 X well enough: no evaluation succeeds.
        TempLog t;
        EXPECT_THROW(fit(p.kernels, t.log, 48, SLQ_PROBE_RADEMACHER, 1ULL, STEP_DEFAULT, PRECISION_FLOAT64, 1),
                     NumericalFailure);
        EXPECT_EQ(t.text().find("PCG-SLQ REML iterations:"), std::string::npos);
    }
}

TEST(MultiPcgSlqReml, WarningsForTheProbeCapAndUnconvergedProbeSolves) {
    const Problem& p = pcg_reml_problem();
    // A tolerance no probe solve meets in 40 iterations, while the solves of
    // the fixed effects end within the accepted bound.
    TempLog t;
    const MultiComponentREMLResult r =
        fit(p.kernels, t.log, 5, SLQ_PROBE_RADEMACHER, 20260422ULL, STEP_DEFAULT, PRECISION_FLOAT64, 40, 1e-30);
    ASSERT_FALSE(r.warnings.empty());
    const std::string& last_pcg_warning = r.warnings.back();
    EXPECT_NE(last_pcg_warning.find("Hutchinson probe solves stopped at the 40-iteration limit above the relative "
                                    "tolerance 1e-30"),
              std::string::npos)
        << last_pcg_warning;
    // At the estimate the score is noise: the final evaluation (20 probes, cap 80) stops at its cap.
    EXPECT_TRUE(r.probe_cap_reached);
    EXPECT_EQ(r.probes_used, 80);
    ASSERT_GE(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[r.warnings.size() - 2],
              "PCG-SLQ Monte Carlo probe cap was reached in the final evaluation; consider increasing --hutch-score "
              "if results remain seed-sensitive.");
}

}  // namespace

}  // namespace quennix
