#pragma once
// How failures travel: code throws, the driver alone prints (standard error and
// the run log) and picks the exit status. what() is always the user's message.
//
//   std::runtime_error (and any other std::exception)  rejected input   status 1
//   FatalInputError                                     a reader stops  status 1 (or its own)
//   NumericalFailure                                    solver/likelihood/BLUP failed   status 2
//   ModeError                                           one of the above, with a mode's prefix
//
// The driver prints "❎ Error: " + what() unless the text already starts with
// the "❎" mark (messages that carry their own prefix keep it); a ModeError
// prints its prefix + what() instead.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace quennix {

enum ExitStatus : int {
    EXIT_STATUS_OK = 0,
    EXIT_STATUS_INPUT = 1,      // command-line error or rejected input
    EXIT_STATUS_NUMERICAL = 2,  // a numerical failure inside a mode
};

// A reader that meets input it cannot go on with throws this instead of ending the
// process itself.
class FatalInputError : public std::runtime_error {
public:
    explicit FatalInputError(const std::string& message, int exit_status = EXIT_STATUS_INPUT)
        : std::runtime_error(message), exit_status_(exit_status) {}
    int exit_status() const noexcept { return exit_status_; }

private:
    int exit_status_;
};

// Solver set-up, likelihood evaluation or BLUP solve failed: status 2.
class NumericalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error a mode reports under its own prefix ("❎ QC Error: ").
class ModeError : public std::runtime_error {
public:
    ModeError(std::string prefix, const std::string& message, int exit_status)
        : std::runtime_error(message), prefix_(std::move(prefix)), exit_status_(exit_status) {}
    const std::string& prefix() const noexcept { return prefix_; }
    int exit_status() const noexcept { return exit_status_; }

private:
    std::string prefix_;
    int exit_status_;
};

// The text the user sees for an exception: a ModeError's prefix + what(), a
// message that already begins with the "❎" mark as it is, any other
// "❎ Error: " + what().
inline std::string error_message_of(const std::exception& e) {
    if (const auto* mode = dynamic_cast<const ModeError*>(&e)) return mode->prefix() + e.what();
    const std::string text = e.what();
    static const std::string MARK = "❎";
    if (text.compare(0, MARK.size(), MARK) == 0) return text;
    return "❎ Error: " + text;
}

// The exit status an exception stands for.
inline int exit_status_of(const std::exception& e) {
    if (const auto* fatal = dynamic_cast<const FatalInputError*>(&e)) return fatal->exit_status();
    if (const auto* mode = dynamic_cast<const ModeError*>(&e)) return mode->exit_status();
    if (dynamic_cast<const NumericalFailure*>(&e)) return EXIT_STATUS_NUMERICAL;
    return EXIT_STATUS_INPUT;
}

// Runs a mode's body and gives its errors the mode's prefix, keeping their
// status. A reader's FatalInputError and an already prefixed error pass through
// unchanged, so their text reaches the user as written.
template <typename Body>
int run_with_error_prefix(const std::string& prefix, Body&& body) {
    try {
        return body();
    } catch (const FatalInputError&) {
        throw;
    } catch (const ModeError&) {
        throw;
    } catch (const std::exception& e) {
        throw ModeError(prefix, e.what(), exit_status_of(e));
    }
}

}  // namespace quennix
