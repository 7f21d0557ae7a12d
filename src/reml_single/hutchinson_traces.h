#pragma once
// Hutchinson estimates of tr(P) and tr(PK) for the Cholesky REML method, with
// P the REML projection held by a POpChol and K the relationship matrix:
// the means of z'Pz and z'K(Pz) over Rademacher probes z.
#include <Eigen/Dense>

#include <cstdint>
#include <random>

#include "numerics/reml_projection.h"

namespace quennix {

// The seed of the Cholesky method's probe stream.
constexpr std::uint64_t HUTCHINSON_PROBE_SEED = 20251123ULL;

// Draws `probes` probes in blocks of `block` columns from `probe_stream`, one
// 64-bit output per entry, column after column. The caller owns the stream (a
// fit seeds one from its settings and passes it to every iteration), so a call
// depends only on its arguments, never on what ran before it in the process or
// on which thread. Each block costs one multi-column solve with the factor of V
// and one product K (P Z).
void trace_P_and_PG(const POpChol& P, const Eigen::MatrixXf& K, double& trP, double& trPK,
                    std::mt19937_64& probe_stream, int probes = 48, int block = 12);
void trace_P_and_PG(const POpChol& P, const Eigen::MatrixXd& K, double& trP, double& trPK,
                    std::mt19937_64& probe_stream, int probes = 48, int block = 12);

}  // namespace quennix
