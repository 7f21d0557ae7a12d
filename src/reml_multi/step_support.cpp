/*
 * Supplies the stateless pieces of a Newton-type update of variance components. Components pinned
 * at their bound are dropped from the equations, the rest are solved for a direction, and the step
 * is measured and shortened to stay above the floors. Nothing is kept between calls, so their
 * order rests with the caller.
 */
#include "reml_multi/step_support.h"

#include <algorithm>
#include <cmath>

namespace quennix {

namespace {
constexpr double NEWTON_RIDGE_FACTOR = 1e-8;
constexpr double MIN_SCALE = 1e-8;
}  // namespace

double multi_reml_scaled_step_norm(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    if (a.size() == 0 || a.size() != b.size()) return 0.0;
    return a.cwiseProduct(b).norm();
}

bool solve_multi_reml_delta(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score, Eigen::VectorXd& delta) {
    Eigen::MatrixXd A = AI;
    const Eigen::Index m = std::min(A.rows(), A.cols());
    // The ridge follows the size of the matrix: diagonals 200 and 400 average 300 and get 3e-6,
    // while 0.2 and 0.4 get 1e-8 because the average is raised to 1.
    const double mean_diag = m > 0 ? A.diagonal().head(m).cwiseAbs().sum() / static_cast<double>(m) : 0.0;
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

bool extract_multi_reml_free_system(const Eigen::MatrixXd& AI, const Eigen::VectorXd& score,
                                    const Eigen::VectorXd& sigma, double threshold, Eigen::VectorXi& flags,
                                    std::vector<int>& free, Eigen::MatrixXd& AI_free, Eigen::VectorXd& score_free) {
    const Eigen::Index m = score.size();
    if (AI.rows() != m || AI.cols() != m || sigma.size() != m) return false;
    flags = Eigen::VectorXi::Zero(m);
    free.clear();
    free.reserve(static_cast<std::size_t>(m));
    for (Eigen::Index i = 0; i < m; ++i) {
        // A positive score means the likelihood still rises with this component, so it stays free
        // and can leave the bound.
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
        // Entries of free index the full system: with free = {0, 2}, AI_free(0, 1) is AI(0, 2).
        score_free[r] = score[free[r]];
        for (Eigen::Index c = 0; c < f; ++c) AI_free(r, c) = AI(free[r], free[c]);
    }
    return true;
}

double multi_reml_feasible_step_scale(const Eigen::VectorXd& sigma, const Eigen::VectorXd& step, int K,
                                      double genetic_floor, double residual_floor, double fraction) {
    if (step.size() == 0) return 1.0;
    double alpha = 1.0;
    for (Eigen::Index i = 0; i < step.size(); ++i) {
        // The negated test also skips a NaN step.
        if (!(step[i] < 0.0)) continue;
        const double floor = i == K ? residual_floor : genetic_floor;
        if (sigma[i] - floor <= 0.0) return 0.0;
        // Both differences are negative, so the ratio is positive: sigma 0.5, floor 0.1, step -0.8
        // and fraction 0.95 give 0.475, which lands at 0.12.
        alpha = std::min(alpha, fraction * (floor - sigma[i]) / step[i]);
    }
    return std::max(0.0, std::min(alpha, 1.0));
}

Eigen::VectorXd multi_reml_ai_scale(const Eigen::MatrixXd& AI) {
    Eigen::VectorXd d(AI.rows());
    for (Eigen::Index i = 0; i < AI.rows(); ++i) {
        const double a = std::fabs(AI(i, i));
        d[i] = a > MIN_SCALE ? a : MIN_SCALE;  // a NaN diagonal takes the minimum
    }
    return d;
}

}  // namespace quennix
