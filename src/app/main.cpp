// Quennix: genetic evaluation from the command line. One run, one analysis.
#include <string>
#include <vector>

#include "app/console.h"
#include "app/dispatch.h"
#include "app/startup.h"
#include "core/run_info.h"

int main(int argc, char** argv) {
    using namespace quennix;
    // Comes before any output, so a process that starts again here has not yet printed its banner.
    restart_with_openmp_wait_policy(argv);
    ensure_standard_streams_open();
    set_console_output_code_page(CONSOLE_CODE_PAGE_UTF8);
    printDeveloperInfo();
    const std::vector<std::string> argv_text(argv, argv + argc);
    g_full_command_line = capture_command_line(argv_text);
    g_run_timestamp = current_datetime_string();
    // Drops the program name. argc may be 0, and then the start stays at begin() and does not step
    // past the end.
    const std::vector<std::string> args(argv_text.begin() + (argc > 0 ? 1 : 0), argv_text.end());
    return run_driver(args, default_mode_table());
}
