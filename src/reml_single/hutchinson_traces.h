#pragma once
// Hutchinson estimates of tr(P) and tr(PK) for the Cholesky REML method, with
// P the REML projection held by a POpChol and K the relationship matrix:
// the means of z'Pz and z'K(Pz) over Rademacher probes z.
#include <Eigen/Dense>

#include "numerics/reml_projection.h"

namespace quennix {

// Draws `probes` probes in blocks of `block` columns from a 64-bit Mersenne
// Twister that each thread seeds with 20251123 on its first call and never
// reseeds (one stream per precision of K), so every call continues the stream:
// the first call of a thread always uses the same probes. Each block costs one
// multi-column solve with the factor of V and one product K (P Z).
void trace_P_and_PG(const POpChol& P, const Eigen::MatrixXf& K, double& trP, double& trPK, int probes = 48,
                    int block = 12);
void trace_P_and_PG(const POpChol& P, const Eigen::MatrixXd& K, double& trP, double& trPK, int probes = 48,
                    int block = 12);

}  // namespace quennix
