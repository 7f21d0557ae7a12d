#pragma once
// Score and average information of the PCG-SLQ REML method at its current
// pair, the score at the pair the step chose, and the standard errors of a
// converged fit. P = V^-1 - V^-1 X S^-1 X' V^-1 with S = X' V^-1 X is applied
// through PCG solves; tr(P) and tr(PK) are the SLQ traces of V^-1 and V^-1 K
// less p x p corrections that follow from W = V^-1 X without further solves:
//   tr(P)  = tr(V^-1)   - tr(S^-1 W'W),
//   tr(PK) = tr(V^-1 K) - tr(S^-1 W'KW).
// The AI's two P products are solved as one block, so each PCG iteration makes
// one pass over K for both.
#include <Eigen/Dense>

#include "reml_single/pcg_slq_likelihood.h"

namespace quennix {

struct PcgSlqCurrentEvaluation {
    PcgSlqPoint point;      // the pair, its logL and solution pieces
    Eigen::Vector2d score;  // (dlogL/dsa2, dlogL/dse2)
    Eigen::Matrix2d AI;     // average information, 1e-12 added to both diagonal entries
    Eigen::Vector2d delta;  // Newton direction AI^-1 score
};

// Solves at the current pair with the method's tolerance from the warm starts,
// writes the solutions back into them and adds the iterations to
// fit.pcg_iters_total. Throws NumericalFailure when S does not factorise even
// after its ridge, or when the log-likelihood, score or AI is not finite.
PcgSlqCurrentEvaluation evaluate_current_pair(PcgSlqFit& fit, const VariancePair& pair);

// The score at an evaluated point from its own pieces: one pass over K, no
// solve; nothing in the fit changes.
Eigen::Vector2d score_at_next_pair(const PcgSlqFit& fit, const PcgSlqPoint& next);

struct PcgSlqStandardErrors {
    bool ok = false;  // false: S did not factorise at the final pair (ridge included) or AI^-1 is not finite
    double se_sa2, se_se2, se_h2;  // NaN unless ok
};

// A fresh pass at the final pair (solves from copies of the warm starts,
// method tolerance) and the standard errors from the inverse AI;
// for h2 = sa2 / (sa2 + se2) by the delta method with the full inverse.
PcgSlqStandardErrors final_standard_errors(const PcgSlqFit& fit, const VariancePair& pair);

// AI^-1 b by a pivoted LDLT, or by a complete orthogonal decomposition when the
// LDLT fails or a pivot is not above 1e-18; with the identity as b, AI^-1.
Eigen::Vector2d solve_ai_system(const Eigen::Matrix2d& AI, const Eigen::Vector2d& b);
Eigen::Matrix2d solve_ai_system(const Eigen::Matrix2d& AI, const Eigen::Matrix2d& B);

}  // namespace quennix
