// Traits whose REML optimum lies on a boundary (h2 = 0: no genetic variance;
// h2 = 1: y a breeding value drawn from K plus fixed effects) through every
// dense method and step rule, against the profile likelihood maximised on a
// 2,001-point h2 grid that includes both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "reml_single/dense_methods.h"
#include "reml_single/quiet_log.h"
#include "reml_single/reml_fixture.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using remltest::QuietLog;
using remltest::RemlData;

constexpr int GRID = 2000;

struct BoundaryCase {
    const char* name;
    double sigma_a2, sigma_e2;
    std::uint64_t seed;
};

const BoundaryCase BOUNDARY_CASES[] = {{"h2=0", 0.0, 1.5, 11}, {"h2=1", 2.0, 0.0, 4}};

struct MethodCase {
    DenseRemlMethod method;
    StepMethod step;
    bool stochastic;
};

const MethodCase METHOD_CASES[] = {
    {DenseRemlMethod::Direct, STEP_DEFAULT, false},   {DenseRemlMethod::Direct, STEP_DOGLEG, false},
    {DenseRemlMethod::Eigen, STEP_DEFAULT, false},    {DenseRemlMethod::Eigen, STEP_LINE_SEARCH, false},
    {DenseRemlMethod::Eigen, STEP_DOGLEG, false},     {DenseRemlMethod::LowRank, STEP_DEFAULT, false},
    {DenseRemlMethod::LowRank, STEP_DOGLEG, false},   {DenseRemlMethod::Cholesky, STEP_DEFAULT, true},
    {DenseRemlMethod::Cholesky, STEP_DOGLEG, true},   {DenseRemlMethod::PcgSlq, STEP_DEFAULT, true},
    {DenseRemlMethod::PcgSlq, STEP_DOGLEG, true},
};

// The largest log-likelihood loss the Monte-Carlo error of the stochastic
// traces explains at a boundary optimum, where the held variance sits on its
// floor and only the free one carries the error: its score's trace estimated
// from 8 Rademacher probes (the fewest the stochastic methods draw) has the
// variance 2 sum_{i != j} M_ij^2 / 8 for M = P K (sigma_a2) or P (sigma_e2),
// so the estimate sits sd = sqrt(var / 4) / AI_ff off; four of those cost
// 0.5 AI_ff (4 sd)^2.
double monte_carlo_logl_allowance(const RemlData& d, const reference::RemlOptimum& best) {
    const int free = best.sigma_a2 > best.sigma_e2 ? 0 : 1;
    const reference::DenseReml r =
        reference::dense_reml(d.K, d.X, d.y, std::max(best.sigma_a2, 1e-8), std::max(best.sigma_e2, 1e-8));
    Eigen::MatrixXd M = free == 0 ? Eigen::MatrixXd(r.P * d.K) : r.P;
    M = (0.5 * (M + M.transpose())).eval();
    const double trace_variance = 2.0 * (M.squaredNorm() - M.diagonal().squaredNorm()) / 8.0;
    const double sd = std::sqrt(0.25 * trace_variance) / r.AI(free, free);
    return 0.5 * r.AI(free, free) * 16.0 * sd * sd + 1e-4;
}

// A genomic relationship matrix without the fixture's ridge (full rank from
// 2n markers, but far less well conditioned), and y drawn from it.
RemlData boundary_data(const BoundaryCase& bc) {
    RemlData d = remltest::simulate(150, 2, 1.0, 1.0, bc.seed);
    d.K.diagonal().array() -= 0.05;
    std::mt19937_64 gen(bc.seed + 1000);
    PolarNormal normal;
    const Eigen::Index n = d.K.rows();
    Eigen::VectorXd u(n), e(n);
    for (Eigen::Index i = 0; i < n; ++i) u(i) = normal.draw(gen);
    for (Eigen::Index i = 0; i < n; ++i) e(i) = normal.draw(gen);
    const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(d.K).matrixL();
    d.y = d.X * Eigen::Vector2d(1.0, 2.0) + std::sqrt(bc.sigma_a2) * (L * u) + std::sqrt(bc.sigma_e2) * e;
    return d;
}

TEST(DenseBoundaryFit, EveryMethodReachesTheGridMaximumAtBothBoundaries) {
    for (const BoundaryCase& bc : BOUNDARY_CASES) {
        const RemlData d = boundary_data(bc);
        const reference::RemlOptimum best = reference::profile_reml_optimum(d.K, d.X, d.y, GRID, true);
        // The fixtures do sit on the boundary they are named after.
        EXPECT_EQ(best.h2, bc.sigma_a2 > 0.0 ? 1.0 : 0.0) << bc.name;
        const double allowance = monte_carlo_logl_allowance(d, best);
        for (const MethodCase& mc : METHOD_CASES) {
            SCOPED_TRACE(std::string(bc.name) + " method " + std::to_string(static_cast<int>(mc.method)) + " step " +
                         std::to_string(static_cast<int>(mc.step)));
            DenseRemlSettings settings;
            settings.max_iter = 50;
            settings.step_method = mc.step;
            settings.lowrank_ratio = 1.0;  // full rank: the low-rank method is exact
            settings.lowrank_maxrank = 1000;
            settings.precision = PRECISION_FLOAT64;
            QuietLog q;
            const DenseSingleVarianceRecord r =
                run_dense_reml_method(mc.method, DenseRemlCall<Eigen::MatrixXd>{q.log(), d.K, d.X, d.y, settings});
            ASSERT_TRUE(r.valid);
            EXPECT_TRUE(r.converged) << q.text();
            const double logL = reference::dense_reml(d.K, d.X, d.y, r.sigma_a2, r.sigma_e2).logL;
            EXPECT_LE(best.loglik - logL, mc.stochastic ? allowance : 1e-4)
                << "sigma_a2 " << r.sigma_a2 << " sigma_e2 " << r.sigma_e2 << " (grid optimum " << best.sigma_a2
                << ", " << best.sigma_e2 << ")";
            EXPECT_NEAR(r.h2, best.h2, mc.stochastic ? 0.05 : 1e-3);
        }
    }
}

}  // namespace

}  // namespace quennix
