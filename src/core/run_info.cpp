/*
 * Holds the run's command line and start time and formats the local clock.
 */
#include "core/run_info.h"

#include <ctime>

namespace quennix {

std::string g_full_command_line;
std::string g_run_timestamp;

std::string current_datetime_string() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    // strftime returns the length without the terminator, 19 here.
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

}  // namespace quennix
