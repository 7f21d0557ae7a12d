/*
 * Measures how busy the machine is and turns that into a thread count. The kernel's per-CPU
 * counters are running totals, so one reading tells nothing about the present load. idle_cores_now
 * therefore reads /proc/stat twice with a sleep between, parse_cpu_times indexes each reading by
 * CPU, and idle_cores_between sums the idle shares of the CPUs this process may run on.
 * team_for_idle_cores then fits the request to that sum. No result is kept, so each measurement
 * holds its caller up for the whole window.
 */
#include "core/machine_load.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace quennix {

namespace {

// user nice system idle iowait irq softirq steal: the fields that add up to a
// CPU's time (guest time is already inside user).
constexpr int TIME_FIELDS = 8;
constexpr int IDLE_FIELD = 3, IOWAIT_FIELD = 4;

bool read_proc_stat(std::string& text) {
    std::ifstream in("/proc/stat");
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return !text.empty();
}

std::vector<int> cpus_of_this_process() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failure gives an empty list, which idle_cores_now reports as -1.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// User and system time of every thread of this process so far.
double process_cpu_seconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

std::vector<CpuTimes> parse_cpu_times(const std::string& proc_stat) {
    std::vector<CpuTimes> times;
    std::istringstream lines(proc_stat);
    std::string line;
    while (std::getline(lines, line)) {
        // "cpu" alone is the sum over all CPUs; "cpuN" is CPU N.
        if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream fields(line.substr(3));
        long cpu = -1;
        // The upper bound also limits how far a CPU number can make the table grow below.
        if (!(fields >> cpu) || cpu < 0 || cpu >= CPU_SETSIZE) continue;
        CpuTimes t;
        t.idle = t.total = 0;
        bool whole = true;
        // "cpu0 100 0 50 800 50 0 0 0" gives total 1000 and idle 850. A line with fewer than eight
        // times is dropped, which leaves its CPU at -1.
        for (int f = 0; f < TIME_FIELDS; ++f) {
            long long v = 0;
            if (!(fields >> v) || v < 0) {
                whole = false;
                break;
            }
            t.total += v;
            if (f == IDLE_FIELD || f == IOWAIT_FIELD) t.idle += v;
        }
        if (!whole) continue;
        // CPU numbers may have gaps (a CPU taken offline); resize fills them with the -1 defaults.
        if (times.size() <= static_cast<std::size_t>(cpu)) times.resize(static_cast<std::size_t>(cpu) + 1);
        times[static_cast<std::size_t>(cpu)] = t;
    }
    return times;
}

double idle_cores_between(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after,
                          const std::vector<int>& cpus) {
    double idle = 0.0;
    for (int c : cpus) {
        const std::size_t i = static_cast<std::size_t>(c);
        if (c < 0 || i >= before.size() || i >= after.size()) continue;
        const CpuTimes& a = before[i];
        const CpuTimes& b = after[i];
        if (a.total < 0 || b.total < 0) continue;
        const std::int64_t elapsed = b.total - a.total;
        const std::int64_t idle_time = b.idle - a.idle;
        // Counters that stand still or run backwards give no usable share, so the CPU adds
        // nothing. Otherwise 3 idle ticks out of 5 add 0.6.
        if (elapsed <= 0 || idle_time < 0) continue;
        idle += std::min(1.0, static_cast<double>(idle_time) / static_cast<double>(elapsed));
    }
    return idle;
}

double idle_cores_now() {
    const std::vector<int> cpus = cpus_of_this_process();
    std::string first, second;
    // Wall clock and CPU time are both taken around the two readings, so their quotient is the
    // average number of cores this process used.
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    if (cpus.empty() || !read_proc_stat(first)) return -1.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(LOAD_WINDOW_MS));
    if (!read_proc_stat(second)) return -1.0;
    const double cpu_used = process_cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // This process's own threads count as idle cores: under an active wait
    // policy its team spins between regions, on cores that are its to use.
    const double own = wall > 0.0 && cpu_used > 0.0 ? cpu_used / wall : 0.0;
    const double idle = idle_cores_between(parse_cpu_times(first), parse_cpu_times(second), cpus) + own;
    // The two parts cover slightly different spans, so their sum can pass the number of CPUs.
    return std::min(idle, static_cast<double>(cpus.size()));
}

int team_for_idle_cores(int requested, double idle, int floor) {
    if (requested <= 1) return 1;
    // Written as a negation so that a NaN, like -1, keeps the request.
    if (!(idle >= 0.0)) return requested;
    floor = std::clamp(floor, 1, requested);
    // With 8 requested and a floor of 1, 2.6 idle cores give 3 threads and 0.3 give 1.
    const int cores = static_cast<int>(std::min<double>(std::lround(idle), requested));
    return std::clamp(cores, floor, requested);
}

int team_for_busy_machine(int requested, int floor) {
    return requested <= 1 ? 1 : team_for_idle_cores(requested, idle_cores_now(), floor);
}

std::string smaller_team_line(int used, int requested) {
    if (used >= requested) return "";
    return "🧵 Threads: " + std::to_string(used) + " of the " + std::to_string(requested) +
           " asked for in this step, as the machine's other work keeps the other cores busy\n";
}

}  // namespace quennix
