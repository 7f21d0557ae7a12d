#pragma once
// The mean diagonal of the relationship matrix A = Ainv^-1 without forming A:
// Hutchinson's estimator tr(A) ~ mean of z'A z over Rademacher z, each probe one
// preconditioned conjugate-gradient solve with the inverse.
#include <cstdint>

#include "mme/sparse_products.h"

namespace quennix {

struct MeanDiagAEstimate {
    double value = 1.0;      // the estimate; 1 (neutral) unless `estimated`
    bool estimated = false;  // every probe solve converged and the estimate is positive
    bool solve_failed = false;
    double failed_relres = 0.0;  // relative residual of the solve that did not converge
};

// Probes drawn from one MT19937-64 seeded with `seed`; PCG limit max(maxit, 50),
// tolerance max(tol, 1e-10). An empty inverse, no probes, a probe solve that does
// not converge or a non-positive estimate leave the neutral 1.
MeanDiagAEstimate estimate_mean_diag_A_hutch(const SpMat& Ainv, int probes, std::uint64_t seed, int maxit, double tol);

// Seed of the driver's normalisation.
constexpr std::uint64_t MEAN_DIAG_A_SEED = 12345ULL;

}  // namespace quennix
