#pragma once
// How the options combine: one fixed sequence of checks between the help check
// and the start line. The first failing check throws its message (the driver
// prints it and the run ends with status 1); steps of the same sequence that reject
// nothing settle derived settings and log the configuration (config_lines.h).
// The thread count is the driver's, applied after the sequence.
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/run_log.h"

namespace quennix {

using HelpText = void (*)(std::ostream&);

// A command line whose options do not fit together. what() is the whole message,
// one or more lines; some checks show a help text after it on standard output.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message, HelpText help = nullptr)
        : std::runtime_error(message), help_(help) {}
    void print_help(std::ostream& out) const {
        if (help_ == nullptr) return;
        help_(out);
        out.flush();
    }

private:
    HelpText help_;
};

// Runs the whole sequence; the first failing check throws its UsageError.
void validate_options(RunOptions& options, Logger& log);

// Gives OpenMP and OpenBLAS their thread count once per run, called by the
// driver after validation, the only place the program changes it; a count below
// 1 is taken as 1 and stored back, so no routine sees it.
void apply_thread_count(RunOptions& options);

// The step rules a model accepts and what "default" means for it.
struct StepMethodModel {
    std::string label;
    StepMethod model_default;
    std::vector<StepMethod> accepted;
};

// The model a run fits, as far as the step rule is concerned.
StepMethodModel classify_step_method_model(const RunOptions& options);

// True when `requested` is acceptable for the model; otherwise prints the
// two-line error naming the requested rule and the accepted ones, and returns false.
bool step_method_supported(StepMethod requested, StepMethod model_default, const std::vector<StepMethod>& accepted,
                           const std::string& label, std::ostream& err);

// Whether a --multi-kins entry names a relationship file that can be opened: a
// text table, a .bin path with its .id, or a prefix of a binary pair.
bool multi_kernel_file_found(const std::string& path);

}  // namespace quennix
