#pragma once
// The vocabulary every variance-component step controller shares: which
// components are held at their lower bound (the active set), how the Newton
// direction of the average-information (AI) system is solved, and how far a
// step may go before a component would cross its floor. Scores are gradients
// of the log-likelihood.
#include <Eigen/Dense>

#include <vector>

namespace quennix {

// || a o b ||; 0 when a is empty or the lengths differ.
double scaled_step_norm(const Eigen::VectorXd& a, const Eigen::VectorXd& b);

// Solves (AI + r I) delta = score with r = max(mean |AI_ii|, 1) * 1e-8, by
// pivoted LDLT, or by a complete orthogonal decomposition (minimum-norm least
// squares) when the LDLT breaks down. AI must be square, non-empty and as long
// as the score. Always true.
bool solve_ridged_newton(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, Eigen::VectorXd& delta);

// Holds component i (flags_i = 1) when sigma_i <= threshold and score_i <= 0
// (NaN in either keeps it free); the free system keeps the rows and columns of
// the others in ascending order. False, outputs untouched, when AI is not m x m
// or sigma not of length m, m the score's length.
bool extract_free_system(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, const Eigen::VectorXd& sigma,
                         double threshold, Eigen::VectorXi& flags, std::vector<int>& free, Eigen::MatrixXd& AI_free,
                         Eigen::VectorXd& score_free);

// The largest alpha in [0, 1] such that sigma + alpha * step keeps every
// decreasing component at least (1 - fraction) of its distance above its
// floor; 0 when a decreasing component already sits at or below its floor;
// 1 for an empty step.
double feasible_step_scale(const Eigen::VectorXd& sigma, const Eigen::VectorXd& step, const Eigen::VectorXd& floors,
                           double fraction);

// Raises entries below their floor to it; NaN entries stay as they are.
void clamp_to_floors(Eigen::VectorXd& sigma, const Eigen::VectorXd& floors);

// The diagonal scale of the AI metric: d_i = max(|AI_ii|, 1e-8) (a NaN diagonal
// takes the minimum).
Eigen::VectorXd ai_diagonal_scale(const Eigen::MatrixXd& AI);

// The diagonal step: score_i / d_i at the free components (d the scale above), 0 elsewhere.
Eigen::VectorXd diagonal_step_direction(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                        const std::vector<int>& free);

// The vector with values[j] at free[j] and 0 elsewhere, m long.
Eigen::VectorXd scatter_free(const std::vector<int>& free, const Eigen::VectorXd& values, Eigen::Index m);

}  // namespace quennix
