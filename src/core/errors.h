#pragma once
// A reader that meets input it cannot go on with throws this instead of ending the
// process itself; main() prints what() exactly as given, flushes the run log and
// exits with the status carried here (1 unless a reader says otherwise).
#include <stdexcept>
#include <string>

namespace quennix {

class FatalInputError : public std::runtime_error {
public:
    explicit FatalInputError(const std::string& message, int exit_status = 1)
        : std::runtime_error(message), exit_status_(exit_status) {}
    int exit_status() const noexcept { return exit_status_; }

private:
    int exit_status_;
};

}  // namespace quennix
