#pragma once
// What every analysis mode of the driver looks like.
//
// A mode gets the settled options and the run log and returns the exit status:
// 0 when it finished normally (it has logged its own finish line; the driver
// then prints the total run time and closes the log), 1 after an error it
// reported itself, 2 after a numerical failure it reported itself. An error the
// mode does not handle propagates to the driver, which prints "❎ Error: " and
// its text and returns 1. A mode that catches standard exceptions to report
// them with a prefix of its own should let FatalInputError through, so that a
// reader's message reaches the user unchanged.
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
