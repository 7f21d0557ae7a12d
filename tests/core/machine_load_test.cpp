// Idle cores from two readings of /proc/stat, and the team a phase takes from them.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/machine_load.h"

namespace quennix {
namespace {

// The layout of /proc/stat: the sum line, then one line per CPU with user,
// nice, system, idle, iowait, irq, softirq, steal, guest and guest_nice.
const char* const FIRST_READING =
    "cpu  300 0 30 900 10 0 0 0 0 0\n"
    "cpu0 100 0 10 300 0 0 0 0 0 0\n"
    "cpu1 100 0 10 300 10 0 0 0 0 0\n"
    "cpu3 100 0 10 300 0 0 0 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n";
// 10 ticks later: CPU 0 idle throughout, CPU 1 idle (iowait counted as idle)
// for 6, CPU 3 busy throughout; steal counts as elapsed time.
const char* const SECOND_READING =
    "cpu  318 0 32 918 12 0 0 0 0 0\n"
    "cpu0 100 0 10 310 0 0 0 0 0 0\n"
    "cpu1 104 0 10 304 12 0 0 0 0 0\n"
    "cpu3 108 0 1 300 0 0 0 0 0 0\n"
    "intr 12399 0 0\n";

TEST(MachineLoad, ReadsEachCpuLineAndSkipsTheRest) {
    const std::vector<CpuTimes> t = parse_cpu_times(FIRST_READING);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].idle, 300);
    EXPECT_EQ(t[0].total, 410);
    EXPECT_EQ(t[1].idle, 310);
    EXPECT_EQ(t[1].total, 420);
    EXPECT_EQ(t[2].total, -1);  // no line for CPU 2
    EXPECT_EQ(t[3].idle, 300);
    // Truncated or negative fields make a line unusable, never a wrong count.
    const std::vector<CpuTimes> bad = parse_cpu_times("cpu0 1 2 3\ncpu1 1 0 1 -5 0 0 0 0\ncpuX 1 1 1 1 1 1 1 1\n");
    for (const CpuTimes& c : bad) EXPECT_EQ(c.total, -1);
}

TEST(MachineLoad, AddsEachCpusIdleShareOverTheCpusOfTheProcess) {
    const auto before = parse_cpu_times(FIRST_READING);
    const auto after = parse_cpu_times(SECOND_READING);
    // CPU 3's counters ran backwards (system fell): its elapsed time is 0, busy.
    struct Case {
        std::vector<int> cpus;
        double idle;
    };
    const Case cases[] = {
        {{0}, 1.0}, {{1}, 0.6}, {{0, 1}, 1.6}, {{3}, 0.0}, {{0, 1, 2, 3}, 1.6}, {{7}, 0.0}, {{}, 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(idle_cores_between(before, after, c.cpus), c.idle, 1e-12);
    // The same reading twice: no time elapsed, nothing idle.
    EXPECT_EQ(idle_cores_between(before, before, {0, 1}), 0.0);
}

TEST(MachineLoad, TeamFollowsTheIdleCoresWithinItsBounds) {
    struct Case {
        int requested;
        double idle;
        int floor;
        int team;
    };
    const Case cases[] = {
        {8, 12.7, 1, 8}, {8, 8.0, 1, 8}, {8, 4.4, 1, 4}, {8, 4.6, 1, 5}, {8, 0.2, 1, 1}, {8, 0.0, 2, 2},
        {8, 1.0, 9, 8},  {1, 0.0, 1, 1}, {1, 9.0, 4, 1}, {8, -1.0, 1, 8}, {0, 5.0, 1, 1}, {6, 3.0, 0, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(team_for_idle_cores(c.requested, c.idle, c.floor), c.team)
            << c.requested << " asked, " << c.idle << " idle, floor " << c.floor;
}

TEST(MachineLoad, MeasuresThisMachineWithinItsCpuSet) {
    // Two threads of this process spin meanwhile: the cores they take are the
    // process's own, and count as idle however busy the machine is.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i)
        spinners.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    const double idle = idle_cores_now();
    stop = true;
    for (std::thread& t : spinners) t.join();
    if (idle < 0.0) GTEST_SKIP() << "no /proc/stat here";
    EXPECT_LE(idle, static_cast<double>(omp_get_num_procs()) + 1e-9);
    EXPECT_GT(idle, 0.1);
    // One thread asked for is one thread, measured or not.
    EXPECT_EQ(team_for_busy_machine(1), 1);
    const int team = team_for_busy_machine(4);
    EXPECT_GE(team, 1);
    EXPECT_LE(team, 4);
}

}  // namespace
}  // namespace quennix
