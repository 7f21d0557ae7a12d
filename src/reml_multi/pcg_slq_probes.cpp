/*
 * Builds the random vectors that feed the stochastic estimates, and works out how many of them an
 * evaluation may draw and when it tests its error. The plan fixes first, batch and cap up front,
 * and next_test_point then moves a running probe count on to the next testing point. A probe needs
 * no state from earlier ones.
 */
#include "reml_multi/pcg_slq_probes.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "numerics/random_draws.h"

namespace quennix {

namespace {

constexpr int PLAN_MIN_PROBES = 5;
constexpr int SMALL_PLAN_LIMIT = 19;
constexpr int SMALL_BATCH = 4;
constexpr int MAX_BATCH = 16;
constexpr int CAP_EXTRA = 32;
constexpr int CAP_FACTOR = 4;
constexpr int CAP_LIMIT = 191;
constexpr int CAP_CEILING = 192;

}  // namespace

Eigen::VectorXd multi_pcg_slq_probe(Eigen::Index n, std::uint64_t seed, int j, SLQProbeDist dist) {
    if (n < 0) throw std::invalid_argument("multi_pcg_slq_probe: negative length");
    const std::uint64_t index = static_cast<std::uint64_t>(static_cast<std::int64_t>(j));
    Eigen::VectorXd z(n);
    if (dist == SLQ_PROBE_GAUSSIAN) {
        std::mt19937_64 gen(seed + index * MULTI_PCG_SLQ_GAUSSIAN_SEED_STRIDE);
        PolarNormal normal;
        for (Eigen::Index i = 0; i < n; ++i) z[i] = normal.draw(gen);
    } else {
        std::mt19937_64 gen(seed + index * PROBE_SEED_STRIDE);
        for (Eigen::Index i = 0; i < n; ++i) z[i] = rademacher_sign(gen());
    }
    return z;
}

int MultiPCGSLQProbePlan::next_test_point(int probes_done) const {
    const int from = std::max(probes_done, first);
    // Integer division rounds up to a multiple of batch: with first 21 and batch 5, a count of 0
    // gives 25.
    const int multiple = (from + batch - 1) / batch * batch;
    return std::min(multiple, cap);
}

MultiPCGSLQProbePlan multi_pcg_slq_probe_plan(int min_probes) {
    MultiPCGSLQProbePlan plan;
    plan.first = std::max(min_probes, PLAN_MIN_PROBES);
    plan.batch = plan.first <= SMALL_PLAN_LIMIT ? SMALL_BATCH : std::min(plan.first / 4, MAX_BATCH);
    const long long m = std::max<long long>(static_cast<long long>(plan.first) + CAP_EXTRA,
                                            static_cast<long long>(CAP_FACTOR) * plan.first);
    // A first of 47 gives 188, 48 gives 192 and 200 gives 200, so the cap never falls below first.
    plan.cap = m <= CAP_LIMIT ? static_cast<int>(m) : std::max(CAP_CEILING, plan.first);
    return plan;
}

}  // namespace quennix
