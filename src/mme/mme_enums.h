#pragma once
// Enumerations of the sparse mixed-model-equation solvers.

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
