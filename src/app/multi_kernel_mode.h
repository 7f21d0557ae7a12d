#pragma once
// The multi-kernel variance run (--reml --multi-kins without --predict): the
// records matched to the first kernel's IDs, every kernel aligned to the
// records, one multi-component fit, and its report and iteration trace.
#include "app/modes.h"

namespace quennix {

int run_multi_kernel_variance_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
