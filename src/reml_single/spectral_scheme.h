#pragma once
// The average-information REML loop shared by the eigen and the low-rank
// methods: start state, inverse of the 2x2 AI matrix, the legacy update or the
// dogleg / line-search selection, the iteration table, the convergence test,
// the standard errors and the two endings. Each method supplies its own
// evaluation of the current point, its likelihood evaluator for trial points
// and its report after convergence; the few remaining differences are the
// fields of SpectralSchemeStyle.
#include <Eigen/Dense>

#include <functional>
#include <string>

#include "numerics/trait_scale.h"
#include "core/run_log.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// What a method computes at its current point; AI and score are ordered
// (sigma_a2, sigma_e2) and AI is exactly symmetric.
struct SpectralPoint {
    double logL = 0.0;
    Eigen::Vector2d score = Eigen::Vector2d::Zero();
    Eigen::Matrix2d AI = Eigen::Matrix2d::Zero();
};

struct SpectralSchemeStyle {
    const char* heading;        // line printed before the table
    int variance_width;         // width and decimals of the two variance columns
    int variance_decimals;
    int delta_width;            // width of the change column
    int dash_count;             // dashes under the header
    const char* method_word;    // "Eigen" / "Low-rank" in the step-failure warning
    bool small_pivot_inverse;   // closed-form AI inverse also for a pivot of D <= 1e-14
    double tolerance;           // on the change in log-likelihood
    const char* not_converged;  // text before the iteration limit
};

extern const SpectralSchemeStyle EIGEN_SCHEME_STYLE;
extern const SpectralSchemeStyle LOWRANK_SCHEME_STYLE;

struct SpectralFitResult {
    bool converged = false;
    int iterations = 0;  // rows printed
    double sigma_a2 = 0.0;
    double sigma_e2 = 0.0;
    double h2 = 0.0;
    double se_sigma_a2 = 0.0;  // NaN after a not-converged ending
    double se_sigma_e2 = 0.0;
    double se_h2 = 0.0;
    // The components left every plausible range (not finite, or an implied
    // phenotypic variance far beyond var(y)): the fit is not usable and is
    // recorded as not valid.
    bool runaway = false;
};

// What the scheme needs to judge a point: the floor of the variances, var(y)
// and the mean eigenvalue of the kinship (tr K / n), so that
// sigma_a2 * mean eigenvalue + sigma_e2 is the phenotypic variance a point implies.
struct SpectralScale {
    double floor = 0.0;
    double var_y = 0.0;
    double mean_eigenvalue = 0.0;
};

using SpectralPointFunction = std::function<SpectralPoint(double sigma_a2, double sigma_e2)>;
using SpectralLikelihood = std::function<bool(double sigma_a2, double sigma_e2, double& logL)>;
using SpectralReport = std::function<void(const SpectralFitResult&)>;

// Runs at most max(max_iter, 3) iterations from the start pair and returns the
// ending. Prints the heading, the table and the ending lines on log.stream;
// `report` runs after "✓ Converged at iter" on the converged ending only.
// Errors of evaluate_point propagate. The method turns the returned ending
// into its record.
// A full AI step can overshoot badly from a poor start, so the plain update is
// kept only when evaluate_trial says it does not lose likelihood (1e-8 slack);
// otherwise the dogleg and its line search choose a shorter step, and if no
// step gains the loop stops at the current point without claiming convergence.
// Non-finite points, or total variance beyond 1e6 var(y), stop it as a runaway.
// The printed variances and log-likelihoods are converted by `units`.
SpectralFitResult run_spectral_ai_reml(Logger& log, const SpectralSchemeStyle& style, double sigma_a2,
                                       double sigma_e2, const SpectralScale& scale, int max_iter, StepMethod method,
                                       const SpectralPointFunction& evaluate_point,
                                       const SpectralLikelihood& evaluate_trial, const SpectralReport& report,
                                       const TraitScale& units = TraitScale{});

// Smallest variance a component may take, relative to var(y) for ordinary
// traits and absolute for tiny or undefined ones.
double spectral_variance_floor(double var_y);

// Name printed for a step method; here method 0 is the plain clipped AI update.
const char* spectral_step_method_label(StepMethod method);

// Sets eigenvalues below 0 to 0, so V^-1 and log|V| describe one positive
// semi-definite kinship, and returns how many were below -1e-8; those are
// reported as "⚠️  <count> negative eigenvalues adjusted to 0" (smaller
// negatives are rounding and pass silently).
int clamp_negative_eigenvalues(Logger& log, Eigen::VectorXd& lambda);

// The record of an ending; a runaway is not valid.
DenseSingleVarianceRecord spectral_fit_record(const SpectralFitResult& fit);

}  // namespace quennix
