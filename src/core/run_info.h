#pragma once
// Process-wide facts of the run, set once at start-up and read by the
// result-file header.
#include <string>

namespace quennix {

extern std::string g_full_command_line;  // the command line as typed, with quoting
extern std::string g_run_timestamp;      // local start time, "%Y-%m-%d %H:%M:%S"

// Local time now as "%Y-%m-%d %H:%M:%S".
std::string current_datetime_string();

}  // namespace quennix
