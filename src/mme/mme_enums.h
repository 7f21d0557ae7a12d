#pragma once
// Enumerations of the sparse mixed-model-equation solvers.


namespace quennix {

enum MMESolverBackend : int {
    MME_BACKEND_LDLT = 0,  // sparse direct LDLT
    MME_BACKEND_PCG = 1,   // matrix-free preconditioned conjugate gradients
};

// How the REML score traces are obtained.
enum TraceMode : int {
    TRACE_HUTCH = 0,  // Hutchinson probes
    TRACE_FDIFF = 1,  // finite differences
    TRACE_EXACT = 2,  // exact column solves
};

// Which animals take part in the sparse single-trait REML (--mme-reml-mode).
enum MMERemlMode : int {
    MME_REML_AUTO = 0,
    MME_REML_FULL = 1,           // the whole relationship inverse
    MME_REML_OBSERVED_ONLY = 2,  // the block of the animals with records
};

}  // namespace quennix
