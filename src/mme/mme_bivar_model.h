#pragma once
// The two-trait animal model on the sparse mixed-model equations:
//   y = X b + Z a + e,  var(a) = G0 (x) A,  G0 = [[sa1, sa12], [sa12, sa2]],
// residuals independent between animals, an animal with both traits having
// R0 = [[se1, se12], [se12, se2]], one with a single trait se1 or se2.
// Records (the stacked y) are grouped by animal, trait 1 first (DataPack2).
// Unknowns [b (p) | a1 (N) | a2 (N)], the genetic effect of animal j for trait
// t at p + t N + j; with W = [X Z]
//   C = W'R^-1 W + blockdiag(0, G0^-1 (x) Ainv),
// and P = R^-1 - R^-1 W C^-1 W' R^-1. Parameters k = 0..5 are sa1, sa2, sa12,
// se1, se2, se12 in every score, AI, step and standard-error vector.
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <vector>

#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_inverse_solver.h"
#include "phenotype/mme_packs.h"

namespace quennix {

struct Params2 {
    double sa1 = 0.0, sa2 = 0.0, sa12 = 0.0;
    double se1 = 0.0, se2 = 0.0, se12 = 0.0;
    bool ok = false;  // inside the positive-definite region (enforce_pd_params2)
};

// The six values in parameter order, and back (ok left false).
Eigen::VectorXd params2_vector(const Params2& params);
Params2 params2_from_vector(const Eigen::VectorXd& theta);
// The point a CSolver set up by this model remembers: the six values.
std::vector<double> params2_point(const Params2& params);

// R0^-1 and log det R0 of one parameter set; not ok (Rinv zero) when se1 <= 0,
// se2 <= 0 or det R0 <= 0.
struct RInvCache {
    double se1 = 0.0, se2 = 0.0, se12 = 0.0;
    Eigen::Matrix2d Rinv = Eigen::Matrix2d::Zero();
    double logdet = 0.0;
    bool ok = false;
};
RInvCache make_Rinv_cache(double se1, double se2, double se12);

struct EvalRes2 {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    double logdetR = 0.0;  // log|R| over the records
    double logdetG = 0.0;  // N log det G0
    double yPy = 0.0;
    Eigen::VectorXd Py;  // only when asked for
};

// Diagnostics of a Hutchinson score: probes per component, and the largest
// Monte-Carlo SE of a score entry (NaN when no probes were drawn).
struct BivarHutchScoreDiag {
    int probes_used = 0;
    double mc_score_se_max = std::numeric_limits<double>::quiet_NaN();
};

struct BLUPSol2 {
    bool ok = false;
    Eigen::VectorXd beta;  // p: trait-1 columns, then trait-2 columns
    Eigen::VectorXd ebv1;  // N, Ainv order
    Eigen::VectorXd ebv2;
};

struct SEPack2 {
    bool ok = false;
    std::vector<double> se;  // sa1, sa2, sa12, se1, se2, se12; empty when not ok
    double h2_1_se = std::numeric_limits<double>::quiet_NaN();
    double h2_2_se = std::numeric_limits<double>::quiet_NaN();
    double rG_se = std::numeric_limits<double>::quiet_NaN();
    double rE_se = std::numeric_limits<double>::quiet_NaN();
    double rP_se = std::numeric_limits<double>::quiet_NaN();
};

// The seed of component k's Hutchinson probes is HUTCH_BIVAR_SEED + 99991 k.
constexpr std::uint64_t HUTCH_BIVAR_SEED = 20260112ULL;
// The relative floor every caller passes to the enforcement and step rules.
constexpr double PARAMS2_REL_FLOOR = 1e-6;

// out = R^-1 v (stacked), with log|R| and v'R^-1 v.
void apply_Rinv_and_logdetR(const DataPack2& pack, const RInvCache& cache, const Eigen::VectorXd& v,
                            Eigen::VectorXd& out, double& logdetR, double& quad);

// out = W'v (p + 2N entries).
void Wt_times_vec_bi(const DataPack2& pack, const Eigen::VectorXd& v, Eigen::VectorXd& out);

// C assembled with both triangles; the Ainv block from Ainv's upper triangle
// and diagonal (entries below the diagonal are not read). Every position the
// records or Ainv touch is stored, also where a weight is zero (sa12 = 0 or
// se12 = 0), so the pattern does not depend on the parameters.
SpMat assemble_C_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params);

// Sets C up at params: assembled for LDLT, as an operator for PCG (Ainv and
// pack must then outlive the solves). with_logdet asks PCG for its SLQ log|C|.
// False when R0 or G0 is not positive definite or the set-up fails.
bool build_C_and_factorize_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& solver,
                              bool with_logdet);

// logL = -0.5 (log|R| + log|C| + N log det G0 + y'Py), log|A| left out. C stays
// set up at params. Not ok on a failed set-up or solve or a non-finite logL.
EvalRes2 eval_reml_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& solver, bool need_Py);

// out = P v with C as set up; false when C is not set up at params or a solve fails.
bool apply_P_bi(const DataPack2& pack, const Params2& params, CSolver& solver, const Eigen::VectorXd& v,
                Eigen::VectorXd& out);
// Py as apply_P_bi gives it, solved for y - X b0 (bivar_centring_effects).
bool apply_P_to_y_bi(const DataPack2& pack, const Params2& params, CSolver& solver, Eigen::VectorXd& Py);

// Fixed effects b0 that take the records' means out of y (least squares on X,
// by conjugate gradients on X'X; zero where that fails). P X = 0, so
// P (y - X b0) = P y, and y'Py and the BLUP's breeding values are those of
// y - X b0: the evaluations and the BLUP solve for it. An iterative solve stops
// at a residual relative to its right-hand side, which y's means would make
// large (y'Py then off by the square of it); the records' spread keeps it small.
Eigen::VectorXd bivar_centring_effects(const DataPack2& pack);

// Floors se_t >= rel_floor max(vy_t, 1e-12), sa_t >= a tenth of that; each
// correlation limited to 0.999 and each determinant kept above 1e-12 of the
// product of its variances; ok when both determinants are positive.
Params2 enforce_pd_params2(Params2 params, double vy1, double vy2, double rel_floor);
// out = base with h added to parameter k, enforced; false for k outside 0..5.
bool add_step_params2(const Params2& base, int k, double h, double vy1, double vy2, double rel_floor, Params2& out);
// The largest fraction in [0, 1] of delta that keeps each falling variance
// within 98% of the way to its floor (genetic max(0.1 rel_floor vy, 1e-12),
// residual max(rel_floor vy, 1e-12)); covariances are not limited.
double bivar_params2_feasible_step_scale(const Params2& params, const Eigen::VectorXd& delta, double vy1,
                                         double vy2, double rel_floor);

// out = dV_k v; the A products by solves with Ainv. False when a solve fails.
bool apply_dV_bi(const SparseInverseSolver& ainv_solver, const DataPack2& pack, const Eigen::VectorXd& v, int k,
                 Eigen::VectorXd& out);

// Score (6) and AI (6 x 6) at params, Py = P y there, C set up at params.
// Hutchinson: max(probes, 5) Rademacher probes per component, solved in blocks.
bool compute_score_AI_bi(const SparseInverseSolver& ainv_solver, const DataPack2& pack, const Params2& params,
                         CSolver& c_solver, const Eigen::VectorXd& Py, int probes, Eigen::VectorXd& score,
                         Eigen::MatrixXd& AI, BivarHutchScoreDiag* diag);
// Exact traces: under LDLT from the selected inverse of C's factor, under PCG
// from unit-column solves of C (p + 2N of them, in blocks).
bool compute_score_AI_bi_exact(const SpMat& Ainv, const SparseInverseSolver& ainv_solver, const DataPack2& pack,
                               const Params2& params, CSolver& c_solver, const Eigen::VectorXd& Py,
                               Eigen::VectorXd& score, Eigen::MatrixXd& AI);
// Finite-difference score (C is set up at params again for the AI).
bool compute_score_AI_bi_no_hutch(const SparseInverseSolver& ainv_solver, const SpMat& Ainv, const DataPack2& pack,
                                  const Params2& params, CSolver& c_solver, const Eigen::VectorXd& Py,
                                  Eigen::VectorXd& score, Eigen::MatrixXd& AI);
bool compute_score_AI_bi_dispatch(TraceMode mode, const SparseInverseSolver& ainv_solver, const SpMat& Ainv,
                                  const DataPack2& pack, const Params2& params, CSolver& c_solver,
                                  const Eigen::VectorXd& Py, int probes, Eigen::VectorXd& score, Eigen::MatrixXd& AI,
                                  BivarHutchScoreDiag* diag);

// The exact traces tr(P dV_k), k = 0..5, by the route compute_score_AI_bi_exact
// takes (C set up at params).
bool compute_trace_terms_mme_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& c_solver,
                                Eigen::VectorXd& traces);

// Standard errors from AI^-1, and of h2_1, h2_2, rG, rE, rP by the delta method.
SEPack2 compute_SE_from_AI_bi(const Eigen::MatrixXd& AI, const Params2& params);

// Fixed effects and both traits' breeding values at params; sets C up there
// unless it is set up there already.
BLUPSol2 solve_blup_bi(const SpMat& Ainv, const DataPack2& pack, const Params2& params, CSolver& c_solver);

}  // namespace quennix
