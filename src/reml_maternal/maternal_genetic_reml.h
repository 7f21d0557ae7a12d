#pragma once
// REML of the correlated direct and maternal genetic model
// (reml_maternal/maternal_genetic_model.h) on dense record-level kernels: the
// four parameters sa2, sm2, sam, se2 estimated jointly, since the covariance
// must be estimated inside the 2 x 2 genetic block. Haseman-Elston start values
// over [Kd, Km] refined by a grid over the correlation, then the shared REML
// driver with the model's own step phase (a Newton step on the exact AI, its
// variances changed by at most twice their size, halved up to ten times, every
// trial projected onto the feasible set) and stop rules (three consecutive
// relative log-likelihood changes below 1e-6, or a vanishing step from
// iteration 5). The fit runs on the standardised trait (numerics/trait_scale.h)
// and reports in the trait's units.
#include <Eigen/Dense>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "reml_maternal/maternal_genetic_model.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

// Standard errors of one fit; the dense and the sparse routes share them.
struct MaternalGeneticCovarianceSEPack {
    bool ok = false;           // the inverse AI was formed
    Eigen::VectorXd se;        // sa2, sm2, sam, se2 (4 when ok)
    Eigen::VectorXd ratio_se;  // h2, m2, r_am by the delta method (3 when ok)
    double h2m2_se = std::numeric_limits<double>::quiet_NaN();  // h2 + m2
};

// From the 4 x 4 AI (parameter order) at the point `p` where the shares
// h2 = sa2 / T, m2 = sm2 / T (T = sa2 + sm2 + se2) and r_am are taken. Not ok
// when AI is not 4 x 4 or its LDLT has an unusable pivot.
MaternalGeneticCovarianceSEPack compute_se_maternal_genetic_covariance_dense(const Eigen::MatrixXd& AI,
                                                                           const MaternalGeneticCovarianceParams& p);

// The fit. names: the direct and the maternal component's names (defaults
// "Genetic", "MaternalGenetic"). Runs at least 3 iterations. The result holds
// sigma (sa2, sm2, sam, se2), h2 (h2, m2, r_am), total_h2 = h2 + m2, their
// SEs (MULTI_REML_NA_SE where missing), the names with "DirectMaternalCov"
// third, boundary flags in parameter order and the variance-share note among
// its warnings. Throws std::runtime_error for kernels, design or records that
// do not match or are not finite, NumericalFailure when the score and AI
// cannot be evaluated at an iterate.
MultiComponentREMLResult estimateVarianceByREML_MaternalGeneticCovarianceDense(
    const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
    const Eigen::VectorXd& y, const std::vector<std::string>& names, Logger& log, int maxIter);

// The identifiability warnings of the dam incidence, kept with the result: at
// most one of no valid dam row / fewer than 5 / fewer than 20 distinct dams,
// then the count of records without maternal incidence when there are any.
std::vector<std::string> maternal_genetic_incidence_warnings(std::int64_t valid_dam_rows, std::int64_t distinct_dams,
                                                             std::int64_t zero_incidence_rows);

}  // namespace quennix
