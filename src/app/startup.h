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

// The wait policy set for the OpenMP threads when the environment names none.
constexpr const char* OPENMP_WAIT_POLICY = "passive";

// OpenMP reads its wait policy once, as the runtime loads, before main: when
// neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set, the program starts itself
// again (same process, same arguments) with OMP_WAIT_POLICY=passive, so that a
// thread waiting at a barrier sleeps at once instead of spinning on a core that
// the working threads and the machine's other jobs need. Called first in main,
// before any OpenMP call. Returns only when no restart is needed or it failed
// (the run then goes on with the runtime's default).
void restart_with_passive_openmp_wait(char** argv);

}  // namespace quennix
