/*
 * Serves the first moments of a run: it prints the banner, rebuilds the command line as text and
 * sets how idle OpenMP threads wait. The wait has to be in the environment before the OpenMP
 * runtime loads, so the program sets one variable and executes itself again. The variable it set
 * then stops the second start from doing the same.
 */
#include "app/startup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <unistd.h>

#include "core/machine_load.h"
#include "core/version.h"

namespace quennix {

#ifndef QUENNIX_HOMEPAGE
#define QUENNIX_HOMEPAGE "quennix.example.org"
#endif
#ifndef QUENNIX_CONTACT_EMAIL
#define QUENNIX_CONTACT_EMAIL "contact@quennix.example.org"
#endif
#ifndef QUENNIX_DEVELOPER
#define QUENNIX_DEVELOPER "The Quennix developers"
#endif

namespace {

// Width in screen columns of the framed text after the pictograph, so that the
// closing asterisk stands in column 60 (the pictograph takes two columns).
constexpr std::size_t FRAMED_VALUE_COLUMNS = 46;

// The value lines are ASCII build settings; one column per byte.
std::string framed_line(const std::string& pictograph, const std::string& text) {
    std::string line = "*        " + pictograph + "  " + text;
    // Text that fills or overruns the width still gets one blank, so the closing asterisk moves
    // right and nothing is cut off.
    line.append(text.size() < FRAMED_VALUE_COLUMNS ? FRAMED_VALUE_COLUMNS - text.size() : 1, ' ');
    return line + "*";
}

}  // namespace

void printDeveloperInfo(std::ostream& out) {
    const std::string stars(60, '*');
    const std::string empty = "*                                                          *";
    const std::string lines[] = {
        stars,
        empty,
        "*        ~~~ Welcome to use Quennix software! ~~~          *",
        empty,
        framed_line("🚀", std::string("Version: v") + QUENNIX_VERSION),
        "*        🌐  Platform: Linux/macOS/windoas                 *",
        framed_line("🔗", std::string("Homepage: ") + QUENNIX_HOMEPAGE),
        framed_line("📧", std::string("Contact: ") + QUENNIX_CONTACT_EMAIL),
        empty,
        framed_line("👥", std::string("Developer: ") + QUENNIX_DEVELOPER),
        "*        ⚡  For large-scale genetic evaluation             *",
        "*        🚄  Supports G / A / Ainv / Hinv / REML / EBV     *",
        empty,
        stars,
    };
    for (const auto& line : lines) out << line << std::endl;
}

std::string capture_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line += ' ';
        const std::string& arg = argv[i];
        if (arg.find_first_of(" \t\"'") == std::string::npos) {
            line += arg;
            continue;
        }
        line += '"';
        for (char c : arg) {
            // Inside the quotes both the quote and the backslash are escaped, so a"b c is written
            // as "a\"b c".
            if (c == '"' || c == '\\') line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

const char* openmp_spin_count(int threads, double idle_cores) {
    if (threads <= 1) return nullptr;
    // Half a core of slack absorbs a slightly busy machine: for 8 threads, 7.6 idle cores count as
    // enough and 7.4 do not.
    return idle_cores < 0.0 || idle_cores + 0.5 >= threads ? OPENMP_SPIN_IDLE : OPENMP_SPIN_BUSY;
}

int requested_threads(char** argv) {
    int threads = 1;
    // The scan goes on after a match, so a later value replaces an earlier one. It starts at 1,
    // which needs argv[0] to be present.
    for (int i = 1; argv[i] != nullptr && argv[i + 1] != nullptr; ++i) {
        if (std::strcmp(argv[i], "--threads") != 0) continue;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(argv[i + 1], &end, 10);
        const bool whole = end != argv[i + 1] && *end == '\0' && errno == 0;
        // A bad last value resets the count to 1 and does not keep an earlier good one: "--threads
        // 8 --threads 2x" gives 1.
        threads = whole && value > 1 && value <= std::numeric_limits<int>::max() ? static_cast<int>(value) : 1;
    }
    return threads;
}

void restart_with_openmp_wait_policy(char** argv) {
    if (argv == nullptr || argv[0] == nullptr) return;
    // This test also ends the restart: the second start finds the variable set below and returns
    // here. Without it the program would execute itself forever.
    if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
    const int threads = requested_threads(argv);
    const char* spin = threads > 1 ? openmp_spin_count(threads, idle_cores_now()) : nullptr;
    const int set = spin == nullptr ? setenv("OMP_WAIT_POLICY", OPENMP_WAIT_POLICY, 0) : setenv("GOMP_SPINCOUNT", spin, 0);
    if (set != 0) return;
    // On success this does not return. On failure the run simply continues, with the variable set
    // too late for a runtime that has already loaded.
    execv("/proc/self/exe", argv);
}

}  // namespace quennix
