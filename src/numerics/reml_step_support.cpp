/*
 * Turns a score and an average-information matrix into a step that respects lower bounds. The
 * system can be cut down to its free components, solved, scattered back to full length and scaled
 * against the floors. The functions share no state; the list of free indices is what links the
 * small system to the full-length vectors.
 */
#include "numerics/reml_step_support.h"

#include <algorithm>
#include <cmath>

namespace quennix {

namespace {
constexpr double NEWTON_RIDGE_FACTOR = 1e-8;
constexpr double MIN_AI_SCALE = 1e-8;
}  // namespace

double scaled_step_norm(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    if (a.size() == 0 || a.size() != b.size()) return 0.0;
    return a.cwiseProduct(b).norm();
}

bool solve_ridged_newton(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, Eigen::VectorXd& delta) {
    Eigen::MatrixXd A = AI;
    const Eigen::Index m = std::min(A.rows(), A.cols());
    const double mean_diag = m > 0 ? A.diagonal().head(m).cwiseAbs().sum() / static_cast<double>(m) : 0.0;
    // Scales with the matrix: diagonal entries 200 and 400 average 300, giving a ridge of 3e-6.
    // The lower limit of 1 keeps it at 1e-8 or more when the diagonal is near zero.
    const double ridge = std::max(mean_diag, 1.0) * NEWTON_RIDGE_FACTOR;
    A.diagonal().head(m).array() += ridge;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(A);
    if (ldlt.info() == Eigen::Success) {
        delta = ldlt.solve(score);
    } else {
        delta = Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(A).solve(score);
    }
    return true;
}

bool extract_free_system(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, const Eigen::VectorXd& sigma,
                         double threshold, Eigen::VectorXi& flags, std::vector<int>& free, Eigen::MatrixXd& AI_free,
                         Eigen::VectorXd& score_free) {
    const Eigen::Index m = score.size();
    if (AI.rows() != m || AI.cols() != m || sigma.size() != m) return false;
    flags = Eigen::VectorXi::Zero(m);
    free.clear();
    free.reserve(static_cast<std::size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) {
        // Both conditions are needed: a component at its bound with a positive score stays free,
        // so it can rise again.
        if (sigma[i] <= threshold && score[i] <= 0.0) {
            flags[i] = 1;
        } else {
            free.push_back(static_cast<int>(i));
        }
    }
    const Eigen::Index f = static_cast<Eigen::Index>(free.size());
    AI_free.resize(f, f);
    score_free.resize(f);
    for (Eigen::Index r = 0; r < f; ++r) {
        score_free[r] = score[free[r]];
        for (Eigen::Index c = 0; c < f; ++c) AI_free(r, c) = AI(free[r], free[c]);
    }
    return true;
}

double feasible_step_scale(const Eigen::VectorXd& sigma, const Eigen::VectorXd& step, const Eigen::VectorXd& floors,
                           double fraction) {
    if (step.size() == 0) return 1.0;
    double alpha = 1.0;
    for (Eigen::Index i = 0; i < step.size(); ++i) {
        // Written as a negation so that a NaN step is skipped along with the rising and zero ones.
        if (!(step[i] < 0.0)) continue;
        if (sigma[i] - floors[i] <= 0.0) return 0.0;
        // With sigma 0.5, floor 0.1, step -0.8 and fraction 0.9 this is 0.9 * -0.4 / -0.8 = 0.45;
        // the component lands at 0.14, keeping a tenth of its 0.4 gap. The tightest component
        // decides.
        alpha = std::min(alpha, fraction * (floors[i] - sigma[i]) / step[i]);
    }
    return std::max(0.0, std::min(alpha, 1.0));
}

void clamp_to_floors(Eigen::VectorXd& sigma, const Eigen::VectorXd& floors) {
    for (Eigen::Index i = 0; i < sigma.size() && i < floors.size(); ++i)
        if (sigma[i] < floors[i]) sigma[i] = floors[i];
}

Eigen::VectorXd scatter_free(const std::vector<int>& free, const Eigen::VectorXd& values, Eigen::Index m) {
    Eigen::VectorXd full = Eigen::VectorXd::Zero(m);
    for (std::size_t j = 0; j < free.size(); ++j) full[free[j]] = values[static_cast<Eigen::Index>(j)];
    return full;
}

Eigen::VectorXd ai_diagonal_scale(const Eigen::MatrixXd& AI) {
    Eigen::VectorXd d(AI.rows());
    for (Eigen::Index i = 0; i < AI.rows(); ++i) {
        const double a = std::fabs(AI(i, i));
        // The positive minimum keeps the division in diagonal_step_direction finite when a
        // diagonal entry is zero.
        d[i] = a > MIN_AI_SCALE ? a : MIN_AI_SCALE;
    }
    return d;
}

Eigen::VectorXd diagonal_step_direction(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                        const std::vector<int>& free) {
    const Eigen::VectorXd d = ai_diagonal_scale(AI);
    Eigen::VectorXd q = Eigen::VectorXd::Zero(score.size());
    for (int i : free) q[i] = score[i] / d[i];
    return q;
}

}  // namespace quennix
