#pragma once
// REML evaluation on low-rank kernel factors: with K_k ~ U_k L_k U_k' + rho_k I,
// V = W W' + c I (W the n x R stack of the scaled eigenvectors, c = sigma_e +
// sum_k sigma_k rho_k), V^-1 by the Woodbury identity with an R x R core and
// log|V| by the determinant lemma. Nothing of size n x n is ever formed, not
// even for the trace terms of the score.
#include <Eigen/Dense>

#include <limits>
#include <vector>

#include "reml_multi/lowrank_components.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

struct MultiLowRankEval {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::VectorXd Py;
    Eigen::VectorXd score;  // K + 1, with want_ai only
    Eigen::MatrixXd ai;     // (K + 1)^2, with want_ai only
};

// logL = -(log|V| + log|X'V^-1 X| + y'Py) / 2 (no 2 pi term) at sigma (K + 1
// entries, residual last, K the number of components); with want_ai also the
// score and the average information for dV/dsigma_k = U_k L_k U_k' + rho_k I
// and dV/dsigma_e = I. Not ok for an empty y or X, or a core or X'V^-1 X that
// cannot be factorised. X must have y's rows, the factors n rows and sigma
// K + 1 entries (std::invalid_argument otherwise).
MultiLowRankEval eval_multi_reml_lowrank(const std::vector<MultiLowRankComponent>& components,
                                         const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const Eigen::VectorXd& sigma, bool want_ai);

// The evaluation as the step drivers take it (the probe count is ignored).
MultiREMLEvalCommon eval_multi_reml_lowrank_common(const std::vector<MultiLowRankComponent>& components,
                                                   const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                   const Eigen::VectorXd& sigma, bool want_ai);

}  // namespace quennix
