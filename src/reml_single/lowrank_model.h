#pragma once
// REML on the low-rank-plus-isotropic kinship K~ = U diag(lambda) U' + r I:
// V = c0 I + U diag(d) U' with d = sigma_a2 lambda and c0 = sigma_a2 r +
// sigma_e2, inverted by the Woodbury identity, so no n x n matrix is formed.
// (r is added along every direction, the columns of U included.)
#include <Eigen/Dense>

#include "reml_single/lowrank_spectrum.h"
#include "reml_single/spectral_scheme.h"

namespace quennix {

// The fixed data of one fit. U has orthonormal columns; lambda may hold
// zeros (never negatives: the set-up clamps them).
struct LowRankData {
    double floor = 0.0;
    const Eigen::MatrixXd* U = nullptr;
    const Eigen::VectorXd* lambda = nullptr;
    double r = 0.0;
    const Eigen::MatrixXd* X = nullptr;
    const Eigen::VectorXd* y = nullptr;
};

// The REML log-likelihood (no constant term) at a trial pair, computed from
// scratch. Refuses (false, logL untouched) a component not above the floor, a
// c0 not above the floor, an eigenvalue of V that is not positive, or an
// X'V^-1X that fails both ridged factorisations.
bool eval_reml_lowrank(const LowRankData& data, double sigma_a2, double sigma_e2, double& logL);

// The method's working set at its current point: evaluate() refreshes 1/c0,
// the Woodbury weights, W = V^-1 X and C^-1, then the operators below act at
// that point. They share work vectors, so calls must not overlap.
class LowRankIteration {
public:
    explicit LowRankIteration(const LowRankData& data);

    // Log-likelihood, score and AI at (sigma_a2, sigma_e2). A c0 that is not
    // positive is taken as 1e-12. Throws NumericalFailure
    // "LDLT(XtVinvX) failed" when X'V^-1X cannot be factorised.
    SpectralPoint evaluate(double sigma_a2, double sigma_e2);

    void apply_Vinv(const Eigen::VectorXd& v, Eigen::VectorXd& out);
    Eigen::VectorXd apply_K(const Eigen::VectorXd& v) const;
    Eigen::VectorXd apply_P(const Eigen::VectorXd& v);

private:
    const LowRankData& data_;
    Eigen::MatrixXd UtU_;  // U'U, fixed for the fit (the identity up to rounding)
    double inv_c0_ = 0.0;
    Eigen::VectorXd g_;    // V's inverse eigenvalues along U: 1 / (c0 + d_i), 1 / c0 for d_i <= 0
    Eigen::MatrixXd W_;    // V^-1 X
    Eigen::MatrixXd Cinv_;
};

}  // namespace quennix
