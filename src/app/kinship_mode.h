#pragma once
// The relationship-matrix mode (--kinship): genomic kernels, pedigree A, the
// sparse A-inverse, single-step H and the sparse H-inverse.
#include "app/modes.h"

namespace quennix {

int run_kinship_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
