/*
 * Computes the first and second order information that drives the variance component updates, and
 * the standard errors at the end. At the current pair, one block solve gives the likelihood
 * pieces, one pass over K turns them into the score, and the K Py from that pass feeds the average
 * information and then the Newton direction. That evaluation advances the warm starts and the
 * iteration total held in the fit. The score at the next pair and the standard errors read the
 * same fit without changing it. The traces come from the stored probes, so those must be filled
 * beforehand.
 */
#include "reml_single/pcg_slq_derivatives.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/errors.h"
#include "core/number_text.h"
#include "numerics/block_pcg.h"

namespace quennix {

namespace {

constexpr double AI_RIDGE = 1e-12;
// An absolute bound on the LDLT pivots, far below the ridge of 1e-12.
constexpr double AI_PIVOT_FLOOR = 1e-18;

// P B at an evaluated point: V^-1 B solved from Z (the start on entry, the
// solution on return), less its GLS part V^-1 X S^-1 X' V^-1 B.
Eigen::MatrixXd P_op(const PcgSlqFit& fit, const PcgSlqPoint& at, const Eigen::MatrixXd& B, Eigen::MatrixXd& Z,
                     double tol, std::int64_t& iterations) {
    // The operators below hold references to minv and at.pair, so both must stay alive until the
    // solve returns.
    const Eigen::VectorXd minv = jacobi_inverse_diagonal(fit.kdiag, at.pair);
    const BlockOperator V_block_op = make_V_block_op(fit.K, at.pair);
    const BlockOperator jacobi_V_block = make_jacobi_V_block(minv);
    iterations += pcg_solve_multi_rhs(V_block_op, jacobi_V_block, B, Z, fit.settings.pcg_maxit, tol).column_steps;
    return Z - at.VinvX * at.S_llt.solve(fit.X.transpose() * Z);
}

// The score at an evaluated point and the K Py it needs, from one pass over K
// for K [W, Py] with W = V^-1 X. The trace corrections need no solve:
//   tr(S^-1 X'V^-2 X)     = tr(S^-1 W'W),
//   tr(S^-1 X'V^-1KV^-1X) = tr(S^-1 W'KW),
// since V is symmetric.
struct ScoreParts {
    Eigen::Vector2d score;
    Eigen::VectorXd KPy;
};

ScoreParts score_parts(const PcgSlqFit& fit, const PcgSlqPoint& at) {
    const Eigen::Index n = fit.X.rows(), p = fit.X.cols();
    Eigen::MatrixXd operand(n, p + 1);
    // Py goes last, so columns 0 to p - 1 of the product are K W and column p is K Py.
    operand << at.VinvX, at.Py;
    Eigen::MatrixXd K_operand;
    fit.K.multiply(operand, K_operand);
    const double t1 = at.S_llt.solve(at.VinvX.transpose() * at.VinvX).trace();
    const double t2 = at.S_llt.solve(at.VinvX.transpose() * K_operand.leftCols(p)).trace();
    const SlqTraces traces = slq_traces(fit.probes, at.pair);
    ScoreParts parts;
    parts.KPy = K_operand.col(p);
    // Each entry is half of the quadratic form minus tr(PK) or tr(P); the corrections t2 and t1
    // are subtracted inside those traces, hence their plus sign here. With tr(V^-1 K) = 50, t2 = 2
    // and Py'K Py = 54 the first entry is 3, so the log-likelihood rises with sa2.
    parts.score << 0.5 * (t2 - traces.tr_VinvK + at.Py.dot(parts.KPy)), 0.5 * (t1 - traces.tr_Vinv + at.Py.dot(at.Py));
    return parts;
}

// AI = [y'PKPKPy, y'PKPPy; y'PPKPy, y'PPPy] / 2 from P [K Py, Py], whose V^-1
// solves start from Z (their solutions on return).
Eigen::Matrix2d average_information(const PcgSlqFit& fit, const PcgSlqPoint& at, const Eigen::VectorXd& KPy,
                                    Eigen::MatrixXd& Z, std::int64_t& iterations) {
    Eigen::MatrixXd KPy_Py(KPy.size(), 2);
    KPy_Py << KPy, at.Py;
    const Eigen::MatrixXd P_KPy_Py = P_op(fit, at, KPy_Py, Z, fit.settings.pcg_tol, iterations);
    Eigen::Matrix2d AI;
    AI(0, 0) = 0.5 * KPy.dot(P_KPy_Py.col(0));
    // P is symmetric, so one product serves both off-diagonal entries. Assigning a single value
    // also keeps AI exactly symmetric although the solves are approximate.
    AI(0, 1) = AI(1, 0) = 0.5 * KPy.dot(P_KPy_Py.col(1));
    AI(1, 1) = 0.5 * at.Py.dot(P_KPy_Py.col(1));
    AI(0, 0) += AI_RIDGE;
    AI(1, 1) += AI_RIDGE;
    return AI;
}

// Moves the matrices, vectors and Cholesky factor out of the solution, so the caller must not use
// those members afterwards. The factor is taken over as it is, without factorising S again.
PcgSlqPoint point_from(const VariancePair& pair, double logL, PcgSlqSolution&& solved) {
    PcgSlqPoint point;
    point.pair = pair;
    point.logL = logL;
    point.VinvX = std::move(solved.VinvX);
    point.S = std::move(solved.S);
    point.S_llt = std::move(solved.S_llt);
    point.Vinv_y = std::move(solved.Vinv_y);
    point.Py = std::move(solved.Py);
    point.beta = std::move(solved.beta);
    return point;
}

std::string pair_text(const VariancePair& pair) {
    return "sa2=" + detail::general_text(pair.sa2, 6) + ", se2=" + detail::general_text(pair.se2, 6);
}

template <typename Rhs>
Rhs solve_2x2(const Eigen::Matrix2d& AI, const Rhs& b) {
    const Eigen::LDLT<Eigen::Matrix2d> ldlt(AI);
    // A NaN pivot fails these comparisons too and leads to the fallback.
    const bool usable = ldlt.info() == Eigen::Success && ldlt.vectorD()(0) > AI_PIVOT_FLOOR &&
                        ldlt.vectorD()(1) > AI_PIVOT_FLOOR;
    if (usable) return ldlt.solve(b);
    // Gives the minimum-norm least-squares solution when AI is singular: for a matrix of four ones
    // and b = (2, 2), the second pivot is 0 and the result is (1, 1).
    return Eigen::CompleteOrthogonalDecomposition<Eigen::Matrix2d>(AI).solve(b);
}

}  // namespace

Eigen::Vector2d solve_ai_system(const Eigen::Matrix2d& AI, const Eigen::Vector2d& b) { return solve_2x2(AI, b); }
Eigen::Matrix2d solve_ai_system(const Eigen::Matrix2d& AI, const Eigen::Matrix2d& B) { return solve_2x2(AI, B); }

PcgSlqCurrentEvaluation evaluate_current_pair(PcgSlqFit& fit, const VariancePair& pair) {
    PcgSlqSolution solved = solve_at_pair(fit, pair, fit.warm_cols_y, fit.settings.pcg_tol);
    // Counted before the factorisation check, so the total includes the solve even when the next
    // line throws.
    fit.pcg_iters_total += solved.pcg_iterations;
    if (!solved.factor_ok) throw NumericalFailure("Tolvary_PCG_SLQ: LLT(S) failed");

    const double logdet_V = slq_traces(fit.probes, pair).logdet_V;
    const double logL = reml_log_likelihood(logdet_V, solved.logdet_S, solved.yPy);
    PcgSlqCurrentEvaluation eval;
    eval.point = point_from(pair, logL, std::move(solved));
    const ScoreParts parts = score_parts(fit, eval.point);
    eval.score = parts.score;
    // Reuses K Py from the score, which saves a pass over K, and leaves its solutions in the fit
    // as the next start.
    eval.AI = average_information(fit, eval.point, parts.KPy, fit.warm_P_solves, fit.pcg_iters_total);
    eval.delta = solve_ai_system(eval.AI, eval.score);
    // A fit that cannot be evaluated where it stands has nowhere to go: never iterate on NaN.
    if (!std::isfinite(logL) || !eval.score.allFinite() || !eval.AI.allFinite())
        throw NumericalFailure("Tolvary_PCG_SLQ: the REML log-likelihood or its derivatives are not finite at " +
                               pair_text(pair));
    return eval;
}

// Reads next.S_llt as well as S's solution pieces, so the point must be fully committed, factor
// included, before this call.
Eigen::Vector2d score_at_next_pair(const PcgSlqFit& fit, const PcgSlqPoint& next) {
    return score_parts(fit, next).score;
}

PcgSlqStandardErrors final_standard_errors(const PcgSlqFit& fit, const VariancePair& pair) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    PcgSlqStandardErrors se{false, NaN, NaN, NaN};
    // Works on a copy, so the fit's own warm starts survive the final pass.
    Eigen::MatrixXd solution = fit.warm_cols_y;
    PcgSlqSolution solved = solve_at_pair(fit, pair, solution, fit.settings.pcg_tol);
    if (!solved.factor_ok) return se;
    // The log-likelihood is passed as 0 because nothing computed from this point reads it.
    const PcgSlqPoint at = point_from(pair, 0.0, std::move(solved));

    Eigen::VectorXd KPy;
    fit.K.multiply(at.Py, KPy);
    Eigen::MatrixXd Z = fit.warm_P_solves;
    // Collects the iterations of this pass and is then dropped, so they do not enter the fit's
    // total.
    std::int64_t uncounted = 0;
    const Eigen::Matrix2d identity = Eigen::Matrix2d::Identity();
    const Eigen::Matrix2d AI_inv = solve_ai_system(average_information(fit, at, KPy, Z, uncounted), identity);
    const double total = pair.sa2 + pair.se2;
    // Gradient of sa2 / (sa2 + se2). For sa2 = 1 and se2 = 3, h2 is 0.25 and the gradient is
    // (3/16, -1/16).
    const Eigen::Vector2d g(pair.se2 / (total * total), -pair.sa2 / (total * total));
    const double var_h2 = g(0) * g(0) * AI_inv(0, 0) + 2.0 * g(0) * g(1) * AI_inv(0, 1) + g(1) * g(1) * AI_inv(1, 1);
    se.se_sa2 = std::sqrt(std::abs(AI_inv(0, 0)));
    se.se_se2 = std::sqrt(std::abs(AI_inv(1, 1)));
    se.se_h2 = std::sqrt(std::abs(var_h2));
    se.ok = std::isfinite(se.se_sa2) && std::isfinite(se.se_se2) && std::isfinite(se.se_h2);
    // The three errors stand or fall together: one value that is not finite turns all of them into
    // NaN.
    if (!se.ok) se.se_sa2 = se.se_se2 = se.se_h2 = NaN;
    return se;
}

}  // namespace quennix
