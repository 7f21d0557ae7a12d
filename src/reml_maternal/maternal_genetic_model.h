#pragma once
// The single-trait animal model with correlated direct and maternal genetic
// effects, y = X b + Za a + Zm m + e, Var([a, m]) = A (x) [[sa2, sam], [sam, sm2]],
// Var(e) = I se2, written over the n records as
//   V = sa2 Kd + sm2 Km + sam (Kc + Kc') + se2 I,
// with the record-level kernels Kd = Za A Za' (direct), Km = Zm A Zm'
// (maternal) and Kc = Za A Zm' (cross, not symmetric in general). The
// parameter order sa2, sm2, sam, se2 is that of every score, AI matrix, step
// and standard error of the model. The dense and the sparse routes share the
// parameter record, its projection and r_am.
#include <Eigen/Dense>

namespace quennix {

struct MaternalGeneticCovarianceParams {
    double sa2 = 0.0;  // direct genetic variance
    double sm2 = 0.0;  // maternal genetic variance
    double sam = 0.0;  // direct-maternal genetic covariance
    double se2 = 0.0;  // residual variance
    bool valid = false;  // set by the projection
};

// The projection onto the feasible set: with f = max(rel * max(scale, 1e-12),
// 1e-12), sa2 and sm2 at least 0.1 f, se2 at least f, and |sam| at most
// 0.999 sqrt(sa2 sm2) (so the genetic block stays positive definite with
// |r_am| <= 0.999); valid set.
MaternalGeneticCovarianceParams enforce_pd_params_maternal_genetic_covariance(MaternalGeneticCovarianceParams p,
                                                                             double rel, double scale);

// r_am = sam / sqrt(max(sa2 sm2, 1e-30)).
double maternal_genetic_rg(const MaternalGeneticCovarianceParams& p);

// (sa2, sm2, sam, se2) and back (valid taken from the caller).
Eigen::VectorXd maternal_genetic_sigma(const MaternalGeneticCovarianceParams& p);
MaternalGeneticCovarianceParams maternal_genetic_params(const Eigen::VectorXd& sigma, bool valid = true);

// V (n x n, exactly symmetric); the kernels must be n x n.
Eigen::MatrixXd build_maternal_genetic_covariance_V(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                                    const Eigen::MatrixXd& Kc,
                                                    const MaternalGeneticCovarianceParams& p);

// Kc + Kc', the derivative of V by sam.
Eigen::MatrixXd maternal_genetic_cross_sum(const Eigen::MatrixXd& Kc);

// The REML log-likelihood -(log|V| + log|X'V^-1X| + y'Py) / 2 (no 2 pi term),
// V factorised by Cholesky with a ridge of 1e-10, 1e-9, ... 1e-1 tried after a
// failure. False, logL untouched, when V or X'V^-1X cannot be factorised.
bool eval_maternal_genetic_covariance_loglik_dense(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                                   const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
                                                   const Eigen::VectorXd& y, const MaternalGeneticCovarianceParams& p,
                                                   double& logL);

// The log-likelihood with its exact score (y'P D_k P y - tr(P D_k)) / 2 and
// average information y'P D_k P D_l P y / 2 for D = (Kd, Km, Kc + Kc', I), the
// AI with the ridge of maternal_genetic_ai_ridge. False, outputs untouched,
// when V cannot be factorised; a fixed-effect block X'V^-1X that cannot be
// factorised throws NumericalFailure.
bool compute_maternal_genetic_covariance_score_ai_dense(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                                        const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
                                                        const Eigen::VectorXd& y,
                                                        const MaternalGeneticCovarianceParams& p, Eigen::VectorXd& score,
                                                        Eigen::MatrixXd& AI, double& logL);

// AI(k, k) += 1e-8 max(|AI(k, k)|, 1), after making AI exactly symmetric.
void maternal_genetic_ai_ridge(Eigen::MatrixXd& AI);

}  // namespace quennix
