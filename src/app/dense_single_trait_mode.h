#pragma once
// The dense single-trait REML route: one dense relationship matrix, one trait,
// variance components by one of the dense REML methods (--var-method), the
// result file, and breeding values with --predict.
#include "app/modes.h"

namespace quennix {

int run_dense_single_trait_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
