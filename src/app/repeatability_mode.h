#pragma once
// The dense repeatability run (--reml --repeatability, and --test-day without
// a random regression): repeated records per animal fitted as the two-kernel
// model V = sigma_g Z K Z' + sigma_p Z Z' + sigma_e I by the multi-component
// engines, its report, and with --predict the genetic and permanent-
// environment values of every kinship ID with the fixed effects.
#include "app/modes.h"

namespace quennix {

int run_dense_repeatability_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
