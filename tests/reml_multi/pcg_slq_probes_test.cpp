/*
 * Pins down how many probes are used and what they contain. The plan tests fix the first count,
 * batch and cap derived from a requested minimum, and the counts at which a stopping test may
 * fall. The draw test rebuilds probes from a bare generator, so a change in seeding, draw order or
 * scaling shows up as different numbers.
 */
#include "reml_multi/pcg_slq_probes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numerics/random_draws.h"

namespace quennix {

namespace {

TEST(MultiPcgSlqProbePlan, TableOfFloorsBatchesAndCaps) {
    struct Case {
        int min_probes, first, batch, cap;
    };
    // The rows fit first = max(5, min_probes), batch = first / 4 rounded down and held within 4 to
    // 16, and cap = 4 * first held within 37 to 192 but not below first. For 47 that gives batch
    // 11 and cap 188; for 300 the cap rises to 300.
    const Case cases[] = {{3, 5, 4, 37},     {5, 5, 4, 37},     {12, 12, 4, 48},   {19, 19, 4, 76},
                          {20, 20, 5, 80},   {47, 47, 11, 188}, {48, 48, 12, 192}, {64, 64, 16, 192},
                          {192, 192, 16, 192}, {300, 300, 16, 300}};
    for (const auto& c : cases) {
        const MultiPCGSLQProbePlan plan = multi_pcg_slq_probe_plan(c.min_probes);
        EXPECT_EQ(plan.first, c.first) << c.min_probes;
        EXPECT_EQ(plan.batch, c.batch) << c.min_probes;
        EXPECT_EQ(plan.cap, c.cap) << c.min_probes;
    }
}

TEST(MultiPcgSlqProbePlan, TestsFallOnBatchMultiplesFromTheFloorAndAtTheCap) {
    auto test_points = [](int min_probes) {
        const MultiPCGSLQProbePlan plan = multi_pcg_slq_probe_plan(min_probes);
        std::vector<int> points;
        for (int c = 1; c <= plan.cap; ++c)
            if (plan.is_test_point(c)) points.push_back(c);
        return points;
    };
    // Batch 4 from floor 5: the first multiple not below 5 is 8, and the cap 37 is a test point
    // though no multiple of 4.
    EXPECT_EQ(test_points(5), (std::vector<int>{8, 12, 16, 20, 24, 28, 32, 36, 37}));
    EXPECT_EQ(test_points(48), (std::vector<int>{48, 60, 72, 84, 96, 108, 120, 132, 144, 156, 168, 180, 192}));
    const MultiPCGSLQProbePlan plan = multi_pcg_slq_probe_plan(5);
    EXPECT_EQ(plan.next_test_point(0), 8);
    EXPECT_EQ(plan.next_test_point(9), 12);
    // At the cap the answer stays at the cap.
    EXPECT_EQ(plan.next_test_point(37), 37);
}

TEST(MultiPcgSlqProbes, RademacherAndGaussianDrawsAreFixedByTheirSeedAndIndex) {
    const std::uint64_t seed = 20260422ULL;
    // Rademacher probe j: the generator seeded with seed + j * 1315423911, +1 for a set top bit.
    for (int j : {0, 1, 7}) {
        std::mt19937_64 gen(seed + static_cast<std::uint64_t>(j) * 1315423911ULL);
        const Eigen::VectorXd z = multi_pcg_slq_probe(50, seed, j, SLQ_PROBE_RADEMACHER);
        // One generator word per entry, taken in index order.
        for (Eigen::Index i = 0; i < z.size(); ++i) EXPECT_EQ(z[i], (gen() >> 63) ? 1.0 : -1.0);
        EXPECT_DOUBLE_EQ(z.squaredNorm(), 50.0);
    }
    // Gaussian probe j: seed + j * 0x9E3779B97F4A7C15; the first polar pair by hand.
    const int j = 3;
    // The factor 3 repeats j and must change with it.
    std::mt19937_64 gen(seed + 3ULL * 0x9E3779B97F4A7C15ULL);
    double a = 0.0, b = 0.0, s = 0.0;
    do {
        // Dividing by 2^64 and rescaling maps a word to the range -1 to 1.
        a = 2.0 * (static_cast<double>(gen()) / 18446744073709551616.0) - 1.0;
        b = 2.0 * (static_cast<double>(gen()) / 18446744073709551616.0) - 1.0;
        s = a * a + b * b;
    } while (s > 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    const Eigen::VectorXd g = multi_pcg_slq_probe(2000, seed, j, SLQ_PROBE_GAUSSIAN);
    // The second uniform of the pair comes out first.
    EXPECT_DOUBLE_EQ(g[0], b * f);
    EXPECT_DOUBLE_EQ(g[1], a * f);
    // The standard error of the mean is 1 / sqrt(2000), about 0.022, so 0.1 is wide; the fixed
    // seed makes the outcome repeatable.
    EXPECT_NEAR(g.mean(), 0.0, 0.1);
    EXPECT_NEAR(g.squaredNorm() / 2000.0, 1.0, 0.1);
    // The same arguments give the same vector; the next probe another one.
    EXPECT_EQ(multi_pcg_slq_probe(2000, seed, j, SLQ_PROBE_GAUSSIAN), g);
    EXPECT_NE(multi_pcg_slq_probe(2000, seed, j + 1, SLQ_PROBE_GAUSSIAN), g);
}

}  // namespace

}  // namespace quennix
