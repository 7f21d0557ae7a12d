#pragma once
// Fixed-effect solution record, the dense generalised-least-squares fit, and the
// report of estimates (".beta") and per-factor analysis of variance (".anova").
#include <Eigen/Dense>
#include <string>
#include <vector>

namespace quennix {

class Logger;
class OutputSet;

struct Result {
    Eigen::MatrixXd beta;            // p x 1 fixed-effect estimates, one per design column
    Eigen::MatrixXd random_effects;  // n x 1 breeding values; 0 x 0 when only fixed effects were solved
    Eigen::VectorXd se_beta;         // p standard errors of the estimates
    double sigma_e2 = 0.0;           // residual variance, the error mean square of the ANOVA
    Eigen::MatrixXd beta_cov;        // p x p covariance factor of the estimates, in the units of V
};

// GLS estimates b = (X'V^-1 X)^-1 X'V^-1 y for the covariance V of the records, given
// in the data's own units. beta_cov = (X'V^-1 X)^-1 is then the covariance of b and
// se_beta the square roots of its diagonal; `sigma_e2` is only stored, as the error
// mean square of the ANOVA. Throws std::runtime_error "fit_dense_gls_fixed_effects: ..."
// on a non-square V, mismatched sizes, non-finite input, or a failed factorization.
Result fit_dense_gls_fixed_effects(const Eigen::MatrixXd& V, const Eigen::Ref<const Eigen::MatrixXd>& X,
                                   const Eigen::Ref<const Eigen::MatrixXd>& y, double sigma_e2);
// The same from a Cholesky factor of V a fit already holds (its lower triangle
// read), so V is not factorised again.
Result fit_dense_gls_fixed_effects(const Eigen::LLT<Eigen::MatrixXd>& cholV,
                                   const Eigen::Ref<const Eigen::MatrixXd>& X,
                                   const Eigen::Ref<const Eigen::MatrixXd>& y, double sigma_e2);

// Logs the coefficient table and writes <prefix>.beta, then logs the per-factor
// ANOVA (Wald sums of squares scaled by sigma_e2) and writes <prefix>.anova.
// Design columns without a name are labelled "Effect_<column>". Throws std::runtime_error when beta, se_beta, the
// names and X disagree in size, or when a file cannot be opened or fully written.
// Leaves the log stream in fixed notation with 4 decimals.
void printFixedEffectsAndANOVA(Logger& log, const Result& result, const std::vector<std::string>& names,
                               const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::Ref<const Eigen::MatrixXd>& y, const std::string& prefix);
// The same with the two files added to a caller's set, which commits them with
// the other results of the run.
void printFixedEffectsAndANOVA(Logger& log, const Result& result, const std::vector<std::string>& names,
                               const Eigen::Ref<const Eigen::MatrixXd>& X,
                               const Eigen::Ref<const Eigen::MatrixXd>& y, const std::string& prefix,
                               OutputSet& files);

// The ANOVA factor of a design-column label: empty for "Intercept" and "mu"; the whole
// label for "QCovar_*"; the text before the second "_" for "Covar_*"; otherwise the
// text before the last "_" (the whole label when there is none).
std::string inferAnovaFactorName(const std::string& label);

// Upper-tail probability P(F(df1, df2) > F) through the regularised incomplete beta
// function. Callers handle F <= 0 and non-positive degrees of freedom; NaN in gives NaN.
double calculateFPvalue(double F, double df1, double df2);

}  // namespace quennix
