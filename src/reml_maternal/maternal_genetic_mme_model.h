#pragma once
// The correlated direct and maternal genetic animal model on the sparse
// mixed-model equations:
//   y = X b + Zd ad + Zm am + e,  Var([ad; am]) = G0 (x) A,  Var(e) = se2 I,
// G0 = [[sa2, sam], [sam, sm2]]. The record pack is the repeated-records pack
// whose second index is the record's dam. Unknowns [b (p) | ad (N) | am (N)],
// W = [X Zd Zm] and
//   C = W'W/se2 + blockdiag(0, G0^-1 (x) Ainv),  P = R^-1 - R^-1 W C^-1 W' R^-1.
// Parameter order k = 0..3: sa2, sm2, sam, se2 (the residual last).
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <vector>

#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_inverse_solver.h"
#include "phenotype/mme_packs.h"
#include "reml_maternal/maternal_genetic_model.h"

namespace quennix {

struct EvalResMaternalGeneticCorr {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    double logdetR = 0.0;  // nobs ln se2
    double logdetG = 0.0;  // N ln(sa2 sm2 - sam^2), log|A| left out
    double yPy = 0.0;
    Eigen::VectorXd Py;  // only when asked for
};

struct BLUPSolMaternalGeneticCorr {
    bool ok = false;
    Eigen::VectorXd beta;
    Eigen::VectorXd ebv_direct;    // N, Ainv order
    Eigen::VectorXd ebv_maternal;  // N, same order
};

// The seed of parameter k's Hutchinson probes is HUTCH_MATERNAL_GENETIC_SEED + 99991 k.
constexpr std::uint64_t HUTCH_MATERNAL_GENETIC_SEED = 20260429ULL;

// sa2 sm2 - sam^2.
double maternal_genetic_corr_det(const MaternalGeneticCovarianceParams& params);

// (sa2, sm2, sam, se2).
Eigen::VectorXd sigma_from_params_maternal_genetic_corr(const MaternalGeneticCovarianceParams& params);

// C at params, assembled (both triangles).
SpMat assemble_C_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                       const MaternalGeneticCovarianceParams& params);

// Sets C up at params: assembled for LDLT, as an operator for PCG (Ainv and
// pack must then outlive the solves). with_logdet asks PCG for its SLQ log|C|.
// False, the solver untouched, when G0 is not positive definite.
bool build_C_and_factorize_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                                 const MaternalGeneticCovarianceParams& params, CSolver& solver,
                                                 bool with_logdet);

// logL = -0.5 (log|R| + log|G| + log|C| + y'Py), log|A| left out; C stays set
// up at params. Not ok on a failed set-up or solve or a non-finite logL.
EvalResMaternalGeneticCorr eval_reml_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                                           const MaternalGeneticCovarianceParams& params,
                                                           CSolver& solver, bool need_Py);

// out = P v with C as set up at params; false when it is not or a solve fails.
bool apply_P_maternal_genetic_corr(const DataPackRepeat1& pack, const MaternalGeneticCovarianceParams& params,
                                   CSolver& solver, const Eigen::VectorXd& v, Eigen::VectorXd& out);

// The largest fraction (safety factor 0.95) of the step delta (k order) that
// keeps sa2, sm2 above floor_var, se2 above floor_res and |sam| inside
// 0.999 sqrt(sa2 sm2); at that bound a step of sam towards zero keeps the
// other parameters' scale and one away from it gets 0.
double maternal_genetic_corr_feasible_step_scale(const MaternalGeneticCovarianceParams& params,
                                                 const Eigen::VectorXd& delta, double floor_var, double floor_res);

// out = dV_k v: Zd A Zd' v (k = 0), Zm A Zm' v (1), (Zd A Zm' + Zm A Zd') v (2), v (3).
bool apply_dV_maternal_genetic_corr(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                                    const Eigen::VectorXd& v, int k, Eigen::VectorXd& out);

// Hutchinson estimate of tr(P dV_k) from `probes` Rademacher probes; NaN when a
// product fails. C must be set up at params.
double trace_P_dV_hutch_maternal_genetic_corr(const SparseInverseSolver& ainv_solver, const DataPackRepeat1& pack,
                                              const MaternalGeneticCovarianceParams& params, CSolver& solver, int k,
                                              int probes);

// Score (4) and AI (4 x 4) at params; Py = P y there. TRACE_HUTCH uses
// max(5, probes) probes per parameter and needs C set up at params; every other
// mode takes central differences of logL (points projected with rel_floor) and
// sets C up at params again. False on any failed product or evaluation or a
// non-finite trace.
bool compute_score_AI_maternal_genetic_corr_dispatch(TraceMode mode, const SpMat& Ainv,
                                                     const SparseInverseSolver& ainv_solver,
                                                     const DataPackRepeat1& pack,
                                                     const MaternalGeneticCovarianceParams& params, CSolver& solver,
                                                     const Eigen::VectorXd& Py, int probes, double rel_floor,
                                                     Eigen::VectorXd& score, Eigen::MatrixXd& AI);

// Solves the MME at params (C set up there afterwards).
BLUPSolMaternalGeneticCorr solve_blup_maternal_genetic_corr(const SpMat& Ainv, const DataPackRepeat1& pack,
                                                            const MaternalGeneticCovarianceParams& params,
                                                            CSolver& solver);

}  // namespace quennix
