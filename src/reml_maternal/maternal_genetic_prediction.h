#pragma once
// Breeding values of the correlated direct and maternal genetic model
// (reml_maternal/maternal_genetic_model.h) at given parameters, for every
// animal of the kinship: with V the records' covariance,
//   b = (X'V^-1 X)^-1 X'V^-1 y,  alpha = V^-1 (y - X b),
//   direct   = sa2 K Za'alpha + sam K Zm'alpha,
//   maternal = sam K Za'alpha + sm2 K Zm'alpha,
// and their exact PEV from the REML projection P at the same parameters:
// for animal g with covariances G = Cov(y, a_g) (or m_g) over the records,
// PEV = prior - G'PG, prior = sa2 K(g, g) (or sm2 K(g, g)). V is factorised
// once through LAPACK and solved with; neither V^-1 nor P is formed. Record IDs
// are matched to the kinship IDs exactly, dam IDs after normalisation (an
// empty, "0" or missing dam, or one outside the kinship, gives no maternal
// incidence); a kinship ID listed twice takes its last position.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "report/reliability_stats.h"
#include "reml_maternal/maternal_genetic_model.h"
#include "reml_maternal/repeatability_prediction.h"
#include "reml_multi/multi_component_ebv.h"

namespace quennix {

class Logger;

// The GLS of the records at p. NumericalFailure "Maternal-genetic covariance V
// factorization failed in EBV prediction" when V cannot be factorised.
RecordGlsSolution solve_maternal_genetic_gls(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                             const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
                                             const Eigen::VectorXd& y, const MaternalGeneticCovarianceParams& p);

// The two effects from a GLS solution: component 0 direct, component 1
// maternal, the total their sum; fixed effects b. Throws std::runtime_error
// "Phenotype ID not found in kinship IDs: <id>".
MultiComponentResult maternal_genetic_effects_from_gls(const Eigen::MatrixXd& K,
                                                       const std::vector<std::string>& kinship_ids,
                                                       const std::vector<std::string>& record_ids,
                                                       const std::vector<std::string>& dam_ids,
                                                       const RecordGlsSolution& gls,
                                                       const MaternalGeneticCovarianceParams& p, Logger& log);

// Both steps, with their log lines. Throws std::runtime_error "Maternal-genetic
// covariance EBV prediction dimension mismatch" before any product when K, the
// kernels, X or y do not match the IDs.
MultiComponentResult predictDenseMaternalGeneticCovarianceEffects(
    const Eigen::MatrixXd& K, const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc,
    const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const MaternalGeneticCovarianceParams& p,
    const std::vector<std::string>& record_ids, const std::vector<std::string>& dam_ids,
    const std::vector<std::string>& kinship_ids, Logger& log);

// PEV and reliability (1 - PEV / prior, clamped to [0, 1]; NaN for a prior of
// 0) of both effects of every kinship animal, the direct effect as the genetic
// one and the maternal as the second. Invalid, without a message, when sizes
// do not match, a record ID is not a kinship ID or sa2, sm2 or se2 is not
// positive; invalid with a log line when V cannot be factorised. Throws
// std::runtime_error "POpChol: XtVinvX LLT failed" when X'V^-1X cannot be.
RepeatabilityReliabilityStats computeDenseMaternalGeneticCovarianceReliabilityExactP(
    const Eigen::MatrixXd& K, const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc,
    const std::vector<std::string>& record_ids, const std::vector<std::string>& dam_ids,
    const std::vector<std::string>& kinship_ids, const Eigen::MatrixXd& X, const MaternalGeneticCovarianceParams& p,
    Logger& log);

}  // namespace quennix
