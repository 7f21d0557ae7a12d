#pragma once
// Exact prediction error variances and reliabilities of the two random effects
// of the repeatability and maternal-environment models at the final variances:
// y = X b + Z g + W s + e, g ~ N(0, sigma_g K), s ~ N(0, sigma_s I_N) over the
// kinship animals (the animal's permanent environment, or its maternal
// environment as a dam), e ~ N(0, sigma_e I). For effect u with prior variance
// d and incidence columns B (Z K for g, W for s):
//   PEV = d - sigma_u^2 b' P b,   P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1,
// evaluated per block of animals through one Cholesky factor L of V (LAPACK
// dpotrf): with U = L^-1 B (dtrsm) and Xt = L^-1 X, b'Pb = |U_j|^2 -
// |C^-1/2 Xt'U_j|^2, C = Xt'Xt; P itself is never formed.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "report/reliability_stats.h"

namespace quennix {

class Logger;

// The general form: second-effect IDs (one per record) are normalised, and an
// empty one gives the record no second effect; record IDs are matched to the
// kinship IDs exactly. Returns an invalid record (flag false, empty vectors)
// without a log line when a variance is not positive or the sizes do not
// match, and with a log line when an ID is not a kinship ID or V cannot be
// factorised. Reliability is 1 - PEV / sigma (the component itself), clamped
// to [0, 1].
RepeatabilityReliabilityStats computeDenseRepeatabilityReliabilityExactP(
    const Eigen::MatrixXd& K, const std::vector<std::string>& record_ids,
    const std::vector<std::string>& second_effect_ids, const std::vector<std::string>& kinship_ids,
    const Eigen::MatrixXd& X, double sigma_g, double sigma_s, double sigma_e, Logger& logger,
    const std::string& second_effect_label, const std::string& model_label);

// The repeatability form: each record's second effect is its own animal.
RepeatabilityReliabilityStats computeDenseRepeatabilityReliabilityExactP(
    const Eigen::MatrixXd& K, const std::vector<std::string>& record_ids, const std::vector<std::string>& kinship_ids,
    const Eigen::MatrixXd& X, double sigma_g, double sigma_s, double sigma_e, Logger& logger);

// Animals per solve block: the n-row work matrices of a block (three, or as
// many as given) within 96 MiB, between 16 and 256 animals, and at most N.
Eigen::Index dense_reliability_block_size(Eigen::Index n_records, Eigen::Index n_animals, int work_matrices = 3);

}  // namespace quennix
