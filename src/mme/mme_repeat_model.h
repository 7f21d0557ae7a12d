#pragma once
// The animal model with a second independent random effect on the sparse
// mixed-model equations (repeated records: the permanent environment of the
// record's animal; maternal environment: the dam's environment):
//   y = X b + Z a + S c + e,  var(a) = A sa2,  var(c) = I spe2 (A spe2 when
//   level_uses_A),  var(e) = I se2.
// Unknowns [b (p) | a (N) | c (N)], both random blocks in the order of the
// inverse; a record position outside 0..N-1 has no incidence. With W = [X Z S]
//   C = W'W/se2 + blockdiag(0, Ainv/sa2, G2),  G2 = I/spe2 or Ainv/spe2,
// and P = R^-1 - R^-1 W C^-1 W' R^-1. Components k = 0, 1, 2 are sa2, spe2, se2.
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <vector>

#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_inverse_solver.h"
#include "phenotype/mme_packs.h"

namespace quennix {

struct ParamsRepeat1 {
    double sa2 = 0.0;
    double spe2 = 0.0;
    double se2 = 0.0;
    bool ok = false;
};

struct EvalResRepeat1 {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    double logdetR = 0.0;  // nobs ln se2
    double logdetG = 0.0;  // N (ln sa2 + ln spe2)
    double yPy = 0.0;
    Eigen::VectorXd Py;  // only when asked for
};

struct SEPackRepeat1 {
    bool ok = false;
    std::vector<double> se;        // sa2, spe2, se2
    std::vector<double> ratio_se;  // sa2 / S, spe2 / S
    double repeatability_se = std::numeric_limits<double>::quiet_NaN();  // (sa2 + spe2) / S
};

struct BLUPSolRepeat1 {
    bool ok = false;
    Eigen::VectorXd beta;
    Eigen::VectorXd ebv;            // N, Ainv order
    Eigen::VectorXd level_effects;  // N, same order
};

// The seed of component k's Hutchinson probes is HUTCH_REPEAT_SEED + 99991 k.
constexpr std::uint64_t HUTCH_REPEAT_SEED = 20260424ULL;

// The point a CSolver set up by this model remembers: {sa2, spe2, se2}.
std::vector<double> repeat1_point(const ParamsRepeat1& params);

// Floors se2 >= max(var_y, 1e-12) frac and sa2, spe2 >= a tenth of that; ok when
// all three are positive (a NaN stays NaN and is not ok).
ParamsRepeat1 enforce_pd_params_repeat1(ParamsRepeat1 params, double frac, double var_y);

// Start values from a one-way analysis of variance of y by level; logs three
// lines unless it falls back to 0.2, 0.1, 0.7 of var(y).
class Logger;
ParamsRepeat1 init_params_repeat1(const DataPackRepeat1& pack, Logger& log);

// C assembled with the given reciprocals (a zero one leaves its block out: with
// (1, 0, 0) it is W'W).
SpMat assemble_C_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, double inv_se2, double inv_sa2,
                            double inv_spe2);

// Sets C up at params: assembled for LDLT, as an operator for PCG (Ainv and pack
// must then outlive the solves). with_logdet asks PCG for its SLQ log|C|.
bool build_C_and_factorize_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                      CSolver& solver, bool with_logdet);

// The records of each animal and of each level, in record order (CSR), for
// products that sum an unknown's records on one thread.
struct RepeatRecordLists {
    std::vector<std::int64_t> animal_start, level_start;  // N + 1 each
    std::vector<std::int32_t> animal_records, level_records;
};
RepeatRecordLists record_lists_repeat_uni(const DataPackRepeat1& pack);

// out = W'v (p + 2N entries).
void Wt_times_vec_repeat_uni(const DataPackRepeat1& pack, const Eigen::VectorXd& v, Eigen::VectorXd& out);

// Ainv, X, y and the record positions fit the pack's N, nobs and p, and the
// unknowns p + 2N fit 32-bit indices.
bool repeat_pack_shapes_agree(const SpMat& Ainv, const DataPackRepeat1& pack);

// f = W s (nobs entries) for s = [b | first effect | second effect]; the block
// forms take one column per right-hand side.
void W_times_vec_repeat_uni(const DataPackRepeat1& pack, const Eigen::VectorXd& s, Eigen::VectorXd& out);
Eigen::MatrixXd Wt_times_block_repeat_uni(const DataPackRepeat1& pack, const Eigen::MatrixXd& V);
Eigen::MatrixXd W_times_block_repeat_uni(const DataPackRepeat1& pack, const Eigen::MatrixXd& S);

// logL = -0.5 (log|R| + log|C| + log|G| + y'Py), log|A| left out. C stays set up
// at params. Not ok on a failed set-up or solve or a log-likelihood that is not
// finite.
EvalResRepeat1 eval_reml_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                    CSolver& solver, bool need_Py);

// out = P v with C as set up; false when C is not set up at params or a solve fails.
bool apply_P_repeat_uni(const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& solver,
                        const Eigen::VectorXd& v, Eigen::VectorXd& out);

// out = dV_k v: Z A Z' v (k = 0), S G S' v (k = 1), v (k = 2).
bool apply_dV_repeat_uni(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack, const Eigen::VectorXd& v,
                         int k, Eigen::VectorXd& out);

// Hutchinson estimate of tr(P dV_k) from max(m, 5) Rademacher probes; NaN when a
// product fails. C must be set up at params.
double trace_P_dV_hutch_repeat_uni(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack,
                                   const ParamsRepeat1& params, CSolver& solver, int k, int m);

// The work memory of one block of Hutchinson probe columns at most: the
// block's width follows from it and the sizes of the system, so the memory
// stays bounded however many animals and records there are.
constexpr std::int64_t REPEAT_PROBE_BLOCK_BYTES = std::int64_t{2} << 30;

// The three traces tr(P dV_k), k = 0, 1, 2, from max(m, 5) probes each, solved
// in blocks of at most block_bytes (hutchinson_blocks.h); the same numbers bit
// for bit for every block_bytes. False when C is not set up at params or a
// product fails.
bool hutchinson_traces_repeat_uni(const SparseInverseSolver& Asolver, const DataPackRepeat1& pack,
                                  const ParamsRepeat1& params, CSolver& solver, int m, std::int64_t block_bytes,
                                  std::vector<double>& traces);

// Score (3) and AI (3 x 3) at params, Py = P y there. hutch and exact rely on C
// being set up at params; fdiff evaluates around params and sets C up at params
// again. False on a failed solve or a trace, score or AI that is not finite.
bool compute_score_AI_repeat_uni_dispatch(TraceMode mode, const SpMat& Ainv, const SparseInverseSolver& Asolver,
                                          const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& solver,
                                          const Eigen::VectorXd& Py, int m, double frac, Eigen::VectorXd& score,
                                          Eigen::MatrixXd& AI);

// Standard errors from AI^-1 on the variance scale, and of the ratios by the delta method.
SEPackRepeat1 compute_SE_from_AI_repeat1(const Eigen::MatrixXd& AI, const ParamsRepeat1& params);

// Solves the MME at params (C set up there afterwards).
BLUPSolRepeat1 solve_blup_repeat_uni(const SpMat& Ainv, const DataPackRepeat1& pack, const ParamsRepeat1& params,
                                     CSolver& solver);

}  // namespace quennix
