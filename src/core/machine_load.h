#pragma once
// How many of the cores this process may run on the machine's other work leaves
// idle. A phase made of many short parallel regions, each ending at a barrier,
// runs only as fast as its slowest thread: on a machine whose cores are taken,
// each region waits for a thread the kernel has put aside, and eight threads
// end up slower than one. Such a phase sizes its team by what is idle.
#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

// Cumulative time of one CPU as the kernel counts it (clock ticks): idle
// (idle + iowait) and total (user to steal).
struct CpuTimes {
    std::int64_t idle = -1;
    std::int64_t total = -1;
};

// The per-CPU lines ("cpuN ...") of /proc/stat, indexed by N; CPUs without a
// line keep idle = total = -1.
std::vector<CpuTimes> parse_cpu_times(const std::string& proc_stat);

// Idle cores among `cpus` between two readings: each CPU's share of idle time,
// added up. A CPU missing or without elapsed time in either reading counts as
// busy.
double idle_cores_between(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after,
                          const std::vector<int>& cpus);

// Idle cores among this process's CPUs over a window of LOAD_WINDOW_MS, the
// cores this process's own threads kept busy meanwhile counted as idle; -1
// when the kernel does not tell (no /proc/stat, no CPU set).
constexpr int LOAD_WINDOW_MS = 50;
double idle_cores_now();

// The team for a phase of short parallel regions: `requested` threads, or as
// many as cores are idle (rounded) when fewer, but at least `floor` (itself at
// most `requested`). `idle` is idle_cores_now(); a negative one leaves
// `requested`.
int team_for_idle_cores(int requested, double idle, int floor = 1);

// team_for_idle_cores with the idle cores measured now; a request of one
// thread is kept without measuring.
int team_for_busy_machine(int requested, int floor = 1);

// The run log's line for a phase whose team is smaller than asked for; empty
// when it is not.
std::string smaller_team_line(int used, int requested);

}  // namespace quennix
