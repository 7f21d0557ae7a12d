#pragma once
// Breeding values of every individual of a dense relationship matrix from a
// given heritability, for the single-trait animal model y = Xb + Zu + e with
// Var(u) = sigma_a2 K over all n individuals and Var(e) = sigma_e2 I. Z picks
// each record's row of K; records may repeat a row.
//
// With H = Z K Z' + lambda I (lambda = (1 - h2)/h2) the routine solves, by
// preconditioned conjugate gradients on the whole K, the fixed effects
// b = (X'H^-1 X)^-1 X'H^-1 y and the breeding values u = K Z' H^-1 (y - Xb)
// (Henderson's BLUP), so animals without records get theirs through their
// relationships. Only the p x p fixed-effect system is factorised; K is never
// copied, extracted or factorised.
#include <Eigen/Dense>

#include <limits>
#include <ostream>
#include <vector>

#include "core/run_log.h"
#include "numerics/pcg.h"
#include "report/fixed_effects.h"

namespace quennix {

struct DenseEbvSettings {
    int max_iter = PCG_EBV_MAXIT;  // per conjugate-gradient solve
    double tol = PCG_EBV_TOL;      // relative residual
    // Where the three banner lines go (standard error in a run); none when null.
    std::ostream* banner = nullptr;
    // Residual variance of a REML fit whose h2 is the one given, in the trait's
    // units. NaN or not positive (no fit, as with a given h2): its REML estimate
    // at that h2, y'P0 y (1 - h2) / (m - p) with V0 = h2 K + (1 - h2) I, is used.
    double sigma_e2 = std::numeric_limits<double>::quiet_NaN();
};

// Kin: n x n, symmetric (single precision: products in single precision, all
// else double). phenotyped_indices: K row of each of the m records (rows of X
// and y). Returns beta (p x 1), random_effects (n x 1, K order), sigma_e2 (the
// settings' one, or the REML estimate at h2), se_beta = sqrt(|Cinv_jj| sigma_e2)
// and beta_cov = Cinv = (lambda X'H^-1 X)^-1, not scaled by sigma_e2. With
// V = sigma_a2 K + sigma_e2 I = sigma_a2 H, sigma_e2 Cinv = (X'V^-1 X)^-1: the
// standard errors are those of GLS at the model's variances, not of the
// residual mean square of the fitted breeding values, which BLUP shrinks.
//
// Throws std::runtime_error "Kin not square", "X.rows != m", "y must be m×1",
// "H2 must be (0,1)" (also for NaN), a message when an input is not finite,
// "phenotyped_indices out of range", and "Fixed effect solve failed" when the
// fixed-effect system cannot be factorised even with a 1e-10 ridge. A solve that
// stops at its iteration limit logs a warning naming it with its relative
// residual and keeps its last iterate.
Result getEBV_blocked_PCG_denseKin(const Eigen::MatrixXf& Kin, const std::vector<int>& phenotyped_indices,
                                   const Eigen::MatrixXd& X, const Eigen::MatrixXd& y, double h2, Logger& log,
                                   const DenseEbvSettings& settings = {});
Result getEBV_blocked_PCG_denseKin(const Eigen::MatrixXd& Kin, const std::vector<int>& phenotyped_indices,
                                   const Eigen::MatrixXd& X, const Eigen::MatrixXd& y, double h2, Logger& log,
                                   const DenseEbvSettings& settings = {});

}  // namespace quennix
