#pragma once
// The preparation every REML run on the sparse mixed-model equations shares: the
// relationship inverse read (and optionally rescaled to mean diagonal 1 of A),
// the solver backend chosen, the solver with the inverse prepared, and the
// clamped solver settings that every coefficient-matrix solver of the run gets.
#include <cstdint>

#include "app/options.h"
#include "core/run_log.h"
#include "mme/c_solver.h"
#include "mme/mme_uni_score.h"
#include "mme/sparse_inverse_solver.h"

namespace quennix {

struct MMESolverSettings {
    MMESolverBackend backend = MME_BACKEND_LDLT;
    ComputePrecision precision = PRECISION_FLOAT32;  // used by PCG only
    int slq_probes = 12;
    int lanczos_steps = 20;
    int pcg_maxit = 600;
    double pcg_tol = 1e-6;
    std::uint64_t seed = 20260426;  // probes of the stochastic log|C|
    std::uint64_t hutch_seed = HUTCH_TRACE_SEED;  // Hutchinson probes of the score
};

// The option values clamped as every solver uses them, with the given backend.
MMESolverSettings mme_solver_settings(const RunOptions& o, MMESolverBackend backend);

// A coefficient-matrix solver configured with the run's settings.
void configure_csolver(CSolver& C, const MMESolverSettings& settings);

// The PCG iteration cap after a failed score/AI call: max(2 cap, cap + 200),
// computed in 64 bits and saturating at the largest int.
int raised_pcg_cap(int cap);

// The mode of `--reml --MME` without `--two-traits`: the common set-up, then the
// model the options ask for.
int run_sparse_mme_mode(const RunOptions& o, Logger& log);

}  // namespace quennix
