#pragma once
// Breeding values of a multi-component model once its variances are known,
// solved for the standardised trait y_s = (y - X b_ols) / s of
// numerics/trait_scale.h with variances sigma / s^2:
// V = sum_k sigma_k Kp_k + sigma_e I + 1e-6 I over the n phenotyped records,
// b_s = (X'V^-1 X + 1e-6 I)^-1 X'V^-1 y_s, b = b_ols + s b_s,
// alpha = V^-1 (y_s - X b_s) / s (the ridges are thus relative to the
// trait's residual spread, and nothing depends on its units), and for each
// component u_k = sigma_k M_k alpha, M_k carrying alpha from the records to the
// predicted individuals; the total is the sum of the components. V is
// factorised once and solved with; its inverse is never formed.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

struct MultiComponentResult {
    Eigen::MatrixXd fixed_effects;              // p x 1
    std::vector<Eigen::VectorXd> component_ebv;  // one per component, one entry per predicted ID
    Eigen::VectorXd total_ebv;                   // sum of the components
};

// The records are the predicted individuals, in the same order (M_k = K_k).
MultiComponentResult getMultiComponentEBV_Simple(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                                 const Eigen::VectorXd& y, const MultiComponentREMLResult& reml,
                                                 Logger& logger);

// Every record carries one of the N complete IDs; predictions for all N
// (M_k(a, j) = Kc_k(a, position of record j's ID)).
MultiComponentResult getMultiComponentEBV_Fixed(const std::vector<Eigen::MatrixXd>& complete_kinships,
                                                const std::vector<Eigen::MatrixXd>& phenotype_kinships,
                                                const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                const MultiComponentREMLResult& reml,
                                                const std::vector<std::string>& phenotype_ids,
                                                const std::vector<std::string>& complete_ids, Logger& logger);

// Each component has its own ID per record (incidence_ids[k][j]); an empty,
// "0" or missing ID gives the record no incidence in that component.
MultiComponentResult getMultiComponentEBV_FlexibleIncidence(
    const std::vector<Eigen::MatrixXd>& complete_kinships, const std::vector<Eigen::MatrixXd>& phenotype_kinships,
    const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const MultiComponentREMLResult& reml,
    const std::vector<std::vector<std::string>>& incidence_ids, const std::vector<std::string>& complete_ids,
    Logger& logger);

}  // namespace quennix
