#pragma once
// REML score and average-information matrix of the single-trait MME model at a
// parameter point, with the traces tr(P dV/d theta_k) obtained by the trace mode:
// Hutchinson probes, central finite differences of logL, or exact column solves.
// Component 0 is sa2, component 1 is se2.
#include <Eigen/Dense>

#include <cstdint>

#include "mme/mme_enums.h"
#include "mme/mme_uni_model.h"

namespace quennix {

// Seed of the genetic Hutchinson probes; the residual ones use seed + 99991.
constexpr std::uint64_t HUTCH_TRACE_SEED = 20260112ULL;
constexpr std::uint64_t HUTCH_RESIDUAL_SEED_OFFSET = 99991ULL;

// Py must be P y at params (from the caller's last successful evaluation with
// Py); C is set up again at params when it is not there already. nprobe is
// raised to 5; the Hutchinson probes start afresh from hutch_seed at every
// call. Fills score (2) and AI (2 x 2, symmetric, diagonal raised by
// max(|AI_kk|, 1) 1e-8); false on a failed solve or evaluation, or a trace or
// score that is not finite. Leaves C set up at params. With score_mc_se, fills
// the Monte-Carlo standard error of each score entry: from the spread of the
// Hutchinson probes (under PCG finite differences take log|C| from them too),
// 0 for exact traces and for finite differences under LDLT.
bool compute_score_AI_uni_dispatch(TraceMode mode, const SpMat& Ainv, const SparseInverseSolver& Asolver,
                                   const DataPack1& data, const Params1& params, CSolver& C,
                                   const Eigen::VectorXd& Py, int nprobe, Eigen::VectorXd& score,
                                   Eigen::MatrixXd& AI, std::uint64_t hutch_seed = HUTCH_TRACE_SEED,
                                   Eigen::VectorXd* score_mc_se = nullptr);

// Hutchinson estimate of tr(P dV/d theta_k) with m Rademacher probes drawn from
// an MT19937-64 seeded with seed (k = 0) or seed + 99991 (k = 1); NaN when a
// solve fails. C must be set up at params. With mc_se, also the estimate's
// Monte-Carlo standard error: the sample SD of the probes' terms over sqrt(m).
double trace_P_dV_hutch_uni(const SparseInverseSolver& Asolver, const DataPack1& data, const Params1& params,
                            CSolver& C, int k, int m, std::uint64_t seed, double* mc_se = nullptr);

// The REML log-likelihood without log|C|: the terms every back end takes exactly.
double logL_without_logdet_C(const EvalRes1& e);

// Probes of the log-determinant's slope for a score asking nprobe: 2 max(nprobe, 5).
int logdet_slope_probes(int nprobe);

// The slope of log|C| in (sa2, se2) from tr(P) by m Hutchinson probes on the
// records (the residual probes of seed, the same at every point): with
// W = [X Z] and t = tr(W C^-1 W') = se2 nobs - se2^2 tr(P),
//   d log|C| / d sa2 = (t / se2 - p - N) / sa2,  d log|C| / d se2 = -t / se2^2.
// P's eigenvalues lie in [0, 1 / se2], so the probes' spread is small. C must be
// set up at params; false when a solve fails or the slope is not finite. With
// trP_se, tr(P)'s Monte-Carlo SE.
bool logdet_C_slope_uni(const SparseInverseSolver& Asolver, const DataPack1& data, const Params1& params,
                        CSolver& C, int m, std::uint64_t seed, Eigen::Vector2d& slope, double* trP_se = nullptr);

}  // namespace quennix
