#pragma once
// What every analysis mode of the driver looks like.
//
// A mode gets the settled options and the run log and returns 0 when it finished
// normally (it has logged its own finish line; the driver then prints the total
// run time and closes the log). A mode never prints its errors: it throws, and
// the driver prints the message on standard error and in the log and picks the
// status from the exception's kind (core/errors.h): std::runtime_error and
// FatalInputError status 1, NumericalFailure status 2, and a mode that reports
// under its own prefix wraps its body in run_with_error_prefix.
#include <functional>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/run_log.h"

namespace quennix {

using ModeFn = std::function<int(const RunOptions&, Logger&)>;

// The input file of the run that `path` would replace, or "" when none. The
// driver asks it for the run log before opening it; modes ask it for their
// outputs before writing them.
std::string input_named_by(const RunOptions& options, const std::string& path);

// Stops a mode before anything is computed when one of its outputs would
// replace an input of the run.
void refuse_overwriting_inputs(const RunOptions& options, const std::vector<std::string>& outputs);

// Ends a mode that this build does not contain with a clear error naming it.
[[noreturn]] void throw_mode_not_available(const std::string& mode);

}  // namespace quennix
