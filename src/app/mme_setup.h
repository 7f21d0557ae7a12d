#pragma once
// The preparation every REML run on the sparse mixed-model equations shares: the
// relationship inverse read (and optionally rescaled to mean diagonal 1 of A),
// the solver backend chosen, the solver with the inverse prepared, and the
// clamped solver settings that every coefficient-matrix solver of the run gets.
#include "app/options.h"
#include "core/run_log.h"
#include "mme/c_solver.h"
#include "mme/mme_solver_settings.h"
#include "mme/sparse_inverse_solver.h"

namespace quennix {

// The option values clamped as every solver uses them, with the given backend.
MMESolverSettings mme_solver_settings(const RunOptions& o, MMESolverBackend backend);

// The backend lines of the run log; `pcg_note`, when given, is a model's own
// caution logged under the PCG backend.
void log_backend_lines(const RunOptions& o, const MMESolverSettings& s, Logger& log,
                       const char* pcg_note = nullptr);

// The mode of `--reml --MME` without `--two-traits`: the common set-up, then the
// model the options ask for.
int run_sparse_mme_mode(const RunOptions& o, Logger& log);

}  // namespace quennix
