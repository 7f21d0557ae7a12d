/*
 * Dense-matrix side of the correlated two-effect model: it projects the four variance parameters,
 * packs them into a vector, builds V and evaluates the likelihood with its derivatives. Both
 * evaluation routines hand the kernels to MultiREMLExactEvaluator in the same order as the vector
 * from maternal_genetic_sigma, so kernel and parameter match by position alone, with the residual
 * last. No state survives between calls.
 */
#include "reml_maternal/maternal_genetic_model.h"

#include <algorithm>
#include <cmath>

#include "numerics/dense_cholesky.h"
#include "numerics/parallel_threshold.h"
#include "reml_multi/exact_evaluation.h"

namespace quennix {

MaternalGeneticCovarianceParams enforce_pd_params_maternal_genetic_covariance(MaternalGeneticCovarianceParams p,
                                                                             double rel, double scale) {
    // With rel 1e-6 and scale 50, f is 5e-5, so se2 is held at 5e-5 or more and the two genetic
    // variances at 5e-6 or more.
    const double f = std::max(rel * std::max(scale, 1e-12), 1e-12);
    p.sa2 = std::max(p.sa2, 0.1 * f);
    p.sm2 = std::max(p.sm2, 0.1 * f);
    p.se2 = std::max(p.se2, f);
    // The variances must be floored first: a negative product would make the bound NaN, and the
    // comparison would then leave sam unclipped. For sa2 = 4, sm2 = 1 and sam = -3 the bound is
    // 1.998 and sam becomes -1.998.
    const double bound = 0.999 * std::sqrt(p.sa2 * p.sm2);
    if (std::fabs(p.sam) > bound) p.sam = p.sam < 0.0 ? -bound : bound;
    p.valid = true;
    return p;
}

double maternal_genetic_rg(const MaternalGeneticCovarianceParams& p) {
    return p.sam / std::sqrt(std::max(p.sa2 * p.sm2, 1e-30));
}

Eigen::VectorXd maternal_genetic_sigma(const MaternalGeneticCovarianceParams& p) {
    return (Eigen::VectorXd(4) << p.sa2, p.sm2, p.sam, p.se2).finished();
}

MaternalGeneticCovarianceParams maternal_genetic_params(const Eigen::VectorXd& sigma, bool valid) {
    MaternalGeneticCovarianceParams p;
    p.sa2 = sigma[0];
    p.sm2 = sigma[1];
    p.sam = sigma[2];
    p.se2 = sigma[3];
    p.valid = valid;
    return p;
}

Eigen::MatrixXd build_maternal_genetic_covariance_V(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                                    const Eigen::MatrixXd& Kc,
                                                    const MaternalGeneticCovarianceParams& p) {
    const Eigen::Index n = Kd.rows();
    Eigen::MatrixXd V(n, n);
    // Column j of the lower triangle reads column j of Kc and row j of Kc; the
    // upper triangle is its mirror, so V is symmetric to the last bit.
#pragma omp parallel for schedule(dynamic, 32) if (n * n >= PARALLEL_MIN_ITEMS)
    for (Eigen::Index j = 0; j < n; ++j) {
        // V starts uninitialised and this loop writes rows j and below, so the upper triangle
        // holds no usable values until the mirroring after the loop.
        for (Eigen::Index i = j; i < n; ++i)
            V(i, j) = p.sa2 * Kd(i, j) + p.sm2 * Km(i, j) + p.sam * (Kc(i, j) + Kc(j, i));
        V(j, j) += p.se2;
    }
    mirror_lower_to_upper(V);
    return V;
}

Eigen::MatrixXd maternal_genetic_cross_sum(const Eigen::MatrixXd& Kc) {
    Eigen::MatrixXd S = Kc;
    S += Kc.transpose();
    return S;
}

void maternal_genetic_ai_ridge(Eigen::MatrixXd& AI) {
    // eval() forces a temporary, because AI is read transposed while it is also the target. A
    // diagonal of 200 then grows by 2e-6, one of 0.01 by 1e-8.
    AI = (0.5 * (AI + AI.transpose())).eval();
    for (Eigen::Index k = 0; k < AI.rows(); ++k) AI(k, k) += 1e-8 * std::max(std::fabs(AI(k, k)), 1.0);
}

bool eval_maternal_genetic_covariance_loglik_dense(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                                   const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
                                                   const Eigen::VectorXd& y, const MaternalGeneticCovarianceParams& p,
                                                   double& logL) {
    // The evaluator receives this sum by address, so it has to be a named local that outlives the
    // evaluator.
    const Eigen::MatrixXd Kcs = maternal_genetic_cross_sum(Kc);
    MultiREMLExactEvaluator evaluate({&Kd, &Km, &Kcs}, X, y);
    const MultiREMLEvalCommon e = evaluate(maternal_genetic_sigma(p), false);
    if (!e.ok || !std::isfinite(e.logL)) return false;
    logL = e.logL;
    return true;
}

bool compute_maternal_genetic_covariance_score_ai_dense(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                                        const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
                                                        const Eigen::VectorXd& y,
                                                        const MaternalGeneticCovarianceParams& p, Eigen::VectorXd& score,
                                                        Eigen::MatrixXd& AI, double& logL) {
    const Eigen::MatrixXd Kcs = maternal_genetic_cross_sum(Kc);
    MultiREMLExactEvaluator evaluate({&Kd, &Km, &Kcs}, X, y);
    MultiREMLEvalCommon e = evaluate(maternal_genetic_sigma(p), true);
    if (!e.ok) return false;
    // The ridge goes on after the ok test and before the moves, so a failed evaluation leaves the
    // caller's outputs alone.
    maternal_genetic_ai_ridge(e.ai);
    score = std::move(e.score);
    AI = std::move(e.ai);
    logL = e.logL;
    return true;
}

}  // namespace quennix
