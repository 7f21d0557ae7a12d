#pragma once
// The solver settings every coefficient-matrix solver of a sparse REML run gets,
// and the raised PCG cap of a retried score and AI call.
#include <cstdint>

#include "mme/c_solver.h"
#include "mme/mme_uni_score.h"
#include "reml_single/reml_enums.h"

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

// A coefficient-matrix solver configured with the run's settings.
void configure_csolver(CSolver& C, const MMESolverSettings& settings);

// The PCG iteration cap after a failed score/AI call: max(2 cap, cap + 200),
// computed in 64 bits and saturating at the largest int.
int raised_pcg_cap(int cap);

}  // namespace quennix
