#pragma once
// The dense maternal-environment run (--reml --maternal-env --dam-col): one
// record per animal carrying its own genetic effect and an environment shared
// by the offspring of one dam, fitted as V = sigma_g Z K Z' + sigma_c W W' +
// sigma_e I by the multi-component engines, with the identifiability
// diagnostic of the dam incidence; with --predict the direct genetic values and
// every kinship animal's maternal environment as a dam, with the fixed effects.
#include "app/modes.h"

namespace quennix {

int run_dense_maternal_env_mode(const RunOptions& options, Logger& log);

}  // namespace quennix
