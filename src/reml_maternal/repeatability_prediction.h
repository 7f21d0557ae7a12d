#pragma once
// Breeding values, permanent-environment values and fixed effects of the
// repeatability model y = X b + Z g + Z p + e, g ~ N(0, sigma_g K),
// p ~ N(0, sigma_p I), e ~ N(0, sigma_e I), at given variances, by the dense
// closed form over the n records: V = sigma_g R + sigma_p G + sigma_e I
// (R = Z K Z', G = Z Z'), b = (X'V^-1 X)^-1 X'V^-1 y, alpha = V^-1 (y - X b),
// g = sigma_g K Z' alpha, p = sigma_p Z' alpha. V is factorised once through
// LAPACK and solved with for X and y as one block; its inverse is never
// formed, and neither is the N x N identity of the permanent environment.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "reml_multi/multi_component_ebv.h"
#include "report/fixed_effects.h"

namespace quennix {

class Logger;

// The generalised least squares of the records at given variances.
struct RecordGlsSolution {
    Eigen::VectorXd b;      // p fixed effects
    Eigen::MatrixXd b_cov;  // (X'V^-1 X)^-1, the covariance of b in the data's units
    Eigen::VectorXd alpha;  // V^-1 (y - X b), one per record
};

// V = sum_k sigma_k kernels_k + sigma_K I over the records (kernels in record
// order, residual last in sigma). Throws std::runtime_error on sizes that do
// not match or values that are not finite, NumericalFailure when V or X'V^-1X
// cannot be factorised.
RecordGlsSolution solve_record_gls(const std::vector<Eigen::MatrixXd>& record_kernels, const Eigen::VectorXd& sigma,
                                   const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

// The same from V itself (n x n, lower triangle read; taken over, not copied);
// `v_failure` is the NumericalFailure's text when V cannot be factorised.
RecordGlsSolution solve_record_gls(Eigen::MatrixXd V, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                   const std::string& v_failure =
                                       "The covariance matrix of the records could not be factorised");

// The genetic and permanent-environment values and their total for every
// kinship ID (component 0, component 1, total), fixed effects b. `sigma` holds
// sigma_g, sigma_p, sigma_e; every record ID must be a kinship ID (std::runtime_error
// otherwise); a kinship ID listed twice takes its last position.
MultiComponentResult predict_repeatability_effects(const Eigen::MatrixXd& K, const std::vector<std::string>& kinship_ids,
                                                   const std::vector<std::string>& record_ids,
                                                   const RecordGlsSolution& gls, const Eigen::VectorXd& sigma,
                                                   Logger& logger);

// The general form: record j's second effect is the kinship animal named by
// second_effect_ids[j] (its dam for the maternal environment), after
// normalisation; an empty, "0" or missing ID gives it none, an ID outside the
// kinship throws. Component 1 is then each animal's effect as that level.
MultiComponentResult predict_two_effects(const Eigen::MatrixXd& K, const std::vector<std::string>& kinship_ids,
                                         const std::vector<std::string>& record_ids,
                                         const std::vector<std::string>& second_effect_ids,
                                         const RecordGlsSolution& gls, const Eigen::VectorXd& sigma, Logger& logger);

// The fixed-effect record of the shared .beta/.anova writer: standard errors
// sqrt(diag(X'V^-1 X)^-1), the residual variance as the ANOVA's error mean square.
Result fixed_effect_result(const RecordGlsSolution& gls, double sigma_e2);

}  // namespace quennix
