#pragma once
// The dense single-trait REML route: one dense relationship matrix, one trait,
// variance components by one of the dense REML methods (--var-method), the
// result file, and breeding values with --predict.
#include "app/modes.h"
#include "reml_single/dense_methods.h"

namespace quennix {

int run_dense_single_trait_mode(const RunOptions& options, Logger& log);

// The settings of a dense single-trait REML method, from the options.
DenseRemlSettings dense_reml_settings(const RunOptions& o);

}  // namespace quennix
