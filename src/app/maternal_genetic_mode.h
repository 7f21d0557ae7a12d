#pragma once
// The dense maternal-genetic run (--reml --maternal-genetic --dam-col): one
// record per animal carrying its own direct genetic effect and its dam's
// maternal genetic effect, the two correlated, V = sa2 Kd + sm2 Km +
// sam (Kc + Kc') + se2 I over the records, fitted by the model's exact AI-REML;
// with --predict every kinship animal's direct and maternal breeding values
// (with --reliability their PEV and reliability) and the fixed effects.
#include "app/modes.h"

namespace quennix {

int run_dense_maternal_genetic_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
