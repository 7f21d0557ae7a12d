#pragma once
// The vocabulary every variance-component step controller shares: which
// components are held at their lower bound (the active set), how the Newton
// direction of the average-information system is solved, the norm the trust
// region is measured in, and how far a step may go before a component would
// cross its floor. Scores are gradients of the log-likelihood; component K is
// the residual.
#include <Eigen/Dense>

#include <vector>

namespace quennix {

// Fraction of the distance to the floor a decreasing component may use.
constexpr double MULTI_REML_FEASIBLE_FRACTION = 0.95;

// || a o b ||; 0 when a is empty or the lengths differ.
double multi_reml_scaled_step_norm(const Eigen::VectorXd& a, const Eigen::VectorXd& b);

// Solves (AI + r I) delta = score with r = max(mean |AI_ii|, 1) * 1e-8, by
// pivoted LDLT, or by a complete orthogonal decomposition (minimum-norm least
// squares) when the LDLT breaks down. AI must be square, non-empty and as long
// as the score. Always true.
bool solve_multi_reml_delta(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, Eigen::VectorXd& delta);

// Holds component i (flags_i = 1) when sigma_i <= threshold and score_i <= 0
// (NaN in either keeps it free); the free system keeps the rows and columns of
// the others in ascending order. False, outputs untouched, when AI is not m x m
// or sigma not of length m, m the score's length.
bool extract_multi_reml_free_system(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                    const Eigen::VectorXd& sigma, double threshold, Eigen::VectorXi& flags,
                                    std::vector<int>& free, Eigen::MatrixXd& AI_free, Eigen::VectorXd& score_free);

// The largest alpha in [0, 1] such that sigma + alpha * step keeps every
// decreasing component at least (1 - fraction) of its distance above its floor
// (residual floor for index K, genetic floor otherwise); 0 when a decreasing
// component already sits at or below its floor; 1 for an empty step.
double multi_reml_feasible_step_scale(const Eigen::VectorXd& sigma, const Eigen::VectorXd& step, int K,
                                      double genetic_floor, double residual_floor,
                                      double fraction = MULTI_REML_FEASIBLE_FRACTION);

// The diagonal scale of the trust region: d_i = max(|AI_ii|, 1e-8).
Eigen::VectorXd multi_reml_ai_scale(const Eigen::MatrixXd& AI);

}  // namespace quennix
