#pragma once
// The single-trait animal model on the sparse mixed-model equations:
//   y = X b + Z u + e,  var(u) = A sa2,  var(e) = I se2,
// with A^-1 the sparse relationship inverse of all N animals and at most one
// record per animal. Equations are ordered fixed effects (p) first, then the
// animals in the order of the inverse (n = p + N):
//   C = [ X'X/se2  X'Z/se2 ; Z'X/se2  Z'Z/se2 + Ainv/sa2 ].
// With R = I se2 the REML projection is P = R^-1 - R^-1 W C^-1 W' R^-1, W = [X Z].
#include <Eigen/Dense>

#include <limits>
#include <vector>

#include "mme/c_solver.h"
#include "mme/sparse_inverse_solver.h"
#include "phenotype/mme_packs.h"

namespace quennix {

struct Params1 {
    double sa2 = 0.0;
    double se2 = 0.0;
    bool ok = false;
};

struct EvalRes1 {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    double logdet_R = 0.0;  // nobs ln(se2)
    double logdet_G = 0.0;  // N ln(sa2)
    double yPy = 0.0;
    double logL_mc_se = 0.0;  // Monte-Carlo SE of logL (its log|C| estimated under PCG); 0 when exact
    Eigen::VectorXd Py;  // P y, only when asked for
};

// The point a CSolver set up by this model remembers: {sa2, se2}.
std::vector<double> params1_point(const Params1& params);

// C = W'W inv_se2 + [0 0; 0 Ainv inv_sa2] assembled, both triangles (with
// inv_sa2 = 0 the inverse is left out: W'W itself for inv_se2 = 1).
SpMat assemble_C_uni(const SpMat& Ainv, const DataPack1& data, double inv_se2, double inv_sa2);

// Sets C up at (sa2, se2): assembled for LDLT, as a matrix-free operator for PCG
// (Ainv and data must then outlive the solves). Records the point in C.
bool build_C_and_factorize_uni(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C,
                               bool estimate_logdet);

// Sets C up and evaluates the REML log-likelihood without its constants
// (0.5 (nobs - p) ln 2 pi + 0.5 ln|A|), so only differences between points of one
// data set mean anything. C stays set up at params; when it already is, with its
// log-determinant, it is not set up again. A failed set-up or solve, or
// a log-likelihood that is not finite, gives ok false.
EvalRes1 eval_reml_uni(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C, bool want_Py);

// out = W'v (n entries).
void Wt_times_vec_uni(const DataPack1& data, const Eigen::VectorXd& v, Eigen::VectorXd& out);

// out = P v with C as set up. C must be set up at params: asking at another point
// is a programming error and throws std::logic_error. False when the solve fails.
bool apply_P_uni(const DataPack1& data, const Params1& params, CSolver& C, const Eigen::VectorXd& v,
                 Eigen::VectorXd& out);

// The same products for every column of a block, with one block solve: W'V,
// P V and (dV/d theta_k) V.
void Wt_times_block_uni(const DataPack1& data, const Eigen::MatrixXd& V, Eigen::MatrixXd& out);
bool apply_P_uni_block(const DataPack1& data, const Params1& params, CSolver& C, const Eigen::MatrixXd& V,
                       Eigen::MatrixXd& out);
bool apply_dV_uni_block(const SparseInverseSolver& Asolver, const DataPack1& data, const Eigen::MatrixXd& V, int k,
                        Eigen::MatrixXd& out);

// out = (dV/d theta_k) v: v itself for k = 1 (residual), Z A Z' v otherwise, A
// applied by a solve with Ainv.
bool apply_dV_uni(const SparseInverseSolver& Asolver, const DataPack1& data, const Eigen::VectorXd& v, int k,
                  Eigen::VectorXd& out);

}  // namespace quennix
