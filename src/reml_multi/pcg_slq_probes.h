#pragma once
// The random probes of the PCG-SLQ evaluation and the plan that says how many
// it draws. Probe j depends only on the seed, j, the distribution and n, so
// every evaluation of one fit sees the same probe vectors (common random
// numbers): a trial point evaluated with as many probes as the iterate it is
// compared with differs from it by little Monte-Carlo noise.
#include <Eigen/Dense>

#include <cstdint>

#include "numerics/probe_dist.h"

namespace quennix {

// Seed steps between consecutive probes: Rademacher probes step by
// 1315423911, Gaussian probes by the 64-bit golden ratio.
constexpr std::uint64_t MULTI_PCG_SLQ_GAUSSIAN_SEED_STRIDE = 0x9E3779B97F4A7C15ULL;

// Probe j (length n): a 64-bit Mersenne Twister freshly seeded with
// seed + j * stride (64-bit wrap-around) gives, per entry in order, +1 or -1
// from the top bit of one draw (Rademacher), or a polar-method standard normal
// (Gaussian; no deviate carries over between probes).
Eigen::VectorXd multi_pcg_slq_probe(Eigen::Index n, std::uint64_t seed, int j, SLQProbeDist dist);

// The adaptive plan of an evaluation with derivatives: at least `first`
// probes; from then on, after every `batch` probes and at `cap`, the
// Monte-Carlo error of the score is tested against its target.
struct MultiPCGSLQProbePlan {
    int first = 5;
    int batch = 4;
    int cap = 37;

    bool is_test_point(int probes_done) const {
        return probes_done >= first && (probes_done % batch == 0 || probes_done == cap);
    }
    // The smallest test point at or after `probes_done` (the cap when none comes before it).
    int next_test_point(int probes_done) const;
};

// first = max(min_probes, 5); batch = 4 while first <= 19, else
// min(first / 4, 16); cap = max(first + 32, 4 first) while that is at most
// 191, else max(192, first).
MultiPCGSLQProbePlan multi_pcg_slq_probe_plan(int min_probes);

}  // namespace quennix
