#pragma once
// Start-up pieces of the run: the banner and the command line as typed.
#include <iostream>
#include <string>
#include <vector>

namespace quennix {

// The 14-line framed banner, each line flushed.
void printDeveloperInfo(std::ostream& out = std::cout);

// The arguments (program name first) joined by one blank; an argument holding a
// blank, tab or quote is written in double quotes with its double quotes and
// backslashes escaped.
std::string capture_command_line(const std::vector<std::string>& argv);

// The wait of the OpenMP threads when the environment names none. A run on one
// thread has no team to wait: passive. A run on more spins briefly at each
// barrier before it sleeps, so that the next of a LAPACK routine's thousands of
// short parallel regions finds its team awake (sleeping at once cost the dense
// methods their whole speed-up on an idle machine): OPENMP_SPIN_IDLE rounds
// when the machine has a core idle for each thread, else OPENMP_SPIN_BUSY,
// so short that a waiting thread gives its core back to the machine's other
// work at once (the fits then size their teams by the idle cores).
constexpr const char* OPENMP_WAIT_POLICY = "passive";
constexpr const char* OPENMP_SPIN_IDLE = "10000";
constexpr const char* OPENMP_SPIN_BUSY = "1000";

// The spin count for a run of `threads` threads on a machine with `idle_cores`
// idle (negative: unknown, taken as idle); nullptr for one thread.
const char* openmp_spin_count(int threads, double idle_cores);

// The value of the last `--threads` on the command line, 1 without one or
// when it is not a whole number (the driver rejects it later).
int requested_threads(char** argv);

// OpenMP reads its wait policy once, as the runtime loads, before main: when
// neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set, the program starts itself
// again (same process, same arguments) with OMP_WAIT_POLICY=passive (one
// thread) or GOMP_SPINCOUNT set to openmp_spin_count() of the machine's idle
// cores now. Called first in main, before any OpenMP call. Returns only when
// no restart is needed or it failed (the run then goes on with the runtime's
// default).
void restart_with_openmp_wait_policy(char** argv);

}  // namespace quennix
