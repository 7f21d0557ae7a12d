#pragma once
// The genotype QC mode (--QC, --qc, --filter-bed, --prune): filters a PLINK
// fileset into a new one under the output prefix.
#include "app/modes.h"

namespace quennix {

int run_qc_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
