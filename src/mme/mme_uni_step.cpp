/*
 * Turns the score and AI matrix of a two-variance REML fit into steps, keeps the variances
 * positive, and at the last point derives standard errors and BLUP solutions. The functions keep
 * no state between calls; the shared object is the caller's solver C, which the rescue hands to
 * its evaluations and solve_blup_uni reuses when it already stands at the wanted point. Failure
 * comes back as false or as a pack whose ok stays false, so outputs may be read only after that
 * test.
 */
#include "mme/mme_uni_step.h"

#include <algorithm>
#include <cmath>

#include "core/number_text.h"
#include "core/run_log.h"
#include "numerics/reml_step_support.h"

namespace quennix {

namespace {

constexpr double TOTAL_SCALES[] = {0.75, 1.0, 1.25};
constexpr double H2_GRID[] = {0.01, 0.03, 0.05, 0.08, 0.12, 0.2, 0.3, 0.5};

std::string step_plain(double x) { return detail::general_text(x, 6); }

}  // namespace

bool solve_delta(Eigen::MatrixXd AI, Eigen::VectorXd score, Eigen::VectorXd& delta) {
    const Eigen::Index m = std::min(AI.rows(), AI.cols());
    if (AI.rows() != AI.cols() || score.size() != AI.rows()) return false;
    const double s = AI.diagonal().head(m).cwiseAbs().sum();
    // The ridge follows the size of the AI: diagonal entries of 300 and 200 give s = 500 and a
    // ridge of 5e-6, while a nearly empty AI gets the fixed 1e-10.
    const double ridge = s > 0.01 ? s * 1e-8 : 1e-10;
    AI.diagonal().array() += ridge;
    Eigen::LDLT<Eigen::MatrixXd> ldlt(AI);
    if (ldlt.info() != Eigen::Success) return false;
    Eigen::VectorXd solution = ldlt.solve(score);
    if (ldlt.info() != Eigen::Success || !solution.allFinite()) return false;
    delta = std::move(solution);
    return true;
}

Params1 enforce_pd_params1(Params1 params, double var_y) {
    const double v = std::max(var_y, 1e-12);
    params.sa2 = std::max(params.sa2, v * 1e-6 * 0.1);
    params.se2 = std::max(params.se2, v * 1e-6);
    params.ok = true;
    return params;
}

Eigen::Vector2d params1_step_floors(double var_y) {
    // Here 1e-12 bounds the floor itself and not var_y: at var_y = 0 both floors are 1e-12, where
    // enforce_pd_params1 would go down to 1e-19 and 1e-18.
    return Eigen::Vector2d(std::max(var_y * 1e-6 * 0.1, 1e-12), std::max(var_y * 1e-6, 1e-12));
}

double params1_feasible_step_scale(const Params1& params, const Eigen::Vector2d& delta, double var_y) {
    return feasible_step_scale(Eigen::Vector2d(params.sa2, params.se2), delta, params1_step_floors(var_y),
                               PARAMS1_FLOOR_APPROACH);
}

bool rescue_params_uni_h2_grid(const SpMat& Ainv, const DataPack1& data, const Params1& cur, const EvalRes1& cur_eval,
                               CSolver& C, Logger& log, const std::string& reason, double logged_logL_offset,
                               Params1& out_params, EvalRes1& out_eval) {
    out_params = cur;
    out_eval = cur_eval;
    double best = cur_eval.logL;
    bool improved = false;
    const double total0 = std::max(cur.sa2 + cur.se2, 1e-12);
    // The grid is built around the larger of var_y and the current total: a total of 1.2 against
    // var_y = 2 gives base 2 and T = 1.5, 2 and 2.5.
    const double base = data.var_y > total0 && data.var_y > 1e-12 ? data.var_y : total0;
    const double e = 1e-6 * std::max(data.var_y, 1e-12);
    for (double scale : TOTAL_SCALES) {
        const double T = base * scale;
        for (double h2 : H2_GRID) {
            Params1 cand;
            cand.se2 = std::max((1.0 - h2) * T, e);
            cand.sa2 = std::max(h2 * T, 0.1 * e);
            cand.ok = true;
            if (std::abs(cand.sa2 - cur.sa2) / std::max(cur.sa2, 1e-12) < 1e-10 &&
                std::abs(cand.se2 - cur.se2) / std::max(cur.se2, 1e-12) < 1e-10)
                continue;
            const EvalRes1 ev = eval_reml_uni(Ainv, data, cand, C, false);
            if (!ev.ok) continue;
            // best rises with each accepted candidate, so a later one must beat the best so far,
            // not just the start.
            if (ev.logL > best + 1e-8) {
                best = ev.logL;
                out_params = cand;
                out_eval = ev;
                improved = true;
            }
        }
    }
    if (!improved) return false;
    // Only the winner is evaluated again with the last flag true, to fill Py. If that fails,
    // out_params already holds the candidate, so the outputs count only when true is returned.
    EvalRes1 again = eval_reml_uni(Ainv, data, out_params, C, true);
    if (!again.ok) return false;
    out_eval = std::move(again);
    const double h2_old = cur.sa2 / std::max(cur.sa2 + cur.se2, 1e-30);
    const double h2_new = out_params.sa2 / std::max(out_params.sa2 + out_params.se2, 1e-30);
    log << "⚠️  " << reason << "\n"
        << "   Coarse h2-grid rescue accepted: h2 " << step_plain(h2_old) << " -> " << step_plain(h2_new) << ", LogL "
        << step_plain(cur_eval.logL + logged_logL_offset) << " -> " << step_plain(out_eval.logL + logged_logL_offset)
        << "\n";
    return true;
}

bool fill_SEPack1_from_cov(Eigen::MatrixXd cov, const Params1& params, SEPack1& out) {
    if (cov.rows() != 2 || cov.cols() != 2) return false;
    cov = (0.5 * (cov + cov.transpose())).eval();
    out.se.resize(2);
    if (!(cov(0, 0) > 0.0)) return false;
    out.se(0) = std::sqrt(cov(0, 0));
    if (!(cov(1, 1) > 0.0)) return false;
    out.se(1) = std::sqrt(cov(1, 1));
    const double s = (params.sa2 + params.se2) * (params.sa2 + params.se2) + 1e-30;
    // Delta method for h2 = sa2 / (sa2 + se2), whose gradient is (se2, -sa2) over the squared
    // total: sa2 = 1 and se2 = 3 give g = (0.1875, -0.0625), and with variances of 0.04 and no
    // covariance se_h2 is about 0.0395.
    const Eigen::Vector2d g(params.se2 / s, -params.sa2 / s);
    const double v = g.dot(cov * g);
    if (!(v > 0.0) || !std::isfinite(v)) return false;
    out.ok = true;
    out.se_h2 = std::sqrt(v);
    return true;
}

SEPack1 compute_SE_from_AI_uni(const Eigen::MatrixXd& AI, const Params1& params, bool allow_eigen) {
    SEPack1 result;
    if (AI.rows() != 2 || AI.cols() != 2 || !AI.allFinite()) return result;
    Eigen::Matrix2d A = AI;
    A(0, 1) = A(1, 0) = 0.5 * (AI(0, 1) + AI(1, 0));
    Eigen::LDLT<Eigen::Matrix2d> ldlt(A);
    if (ldlt.info() == Eigen::Success) {
        const Eigen::Matrix2d cov = ldlt.solve(Eigen::Matrix2d::Identity());
        SEPack1 candidate;
        // An indefinite AI can factorise and still give a negative variance; fill_SEPack1_from_cov
        // then refuses it and control falls through to the eigenvalue route.
        if (cov.allFinite() && fill_SEPack1_from_cov(cov, params, candidate)) {
            candidate.method = "AI inverse";
            return candidate;
        }
    }
    if (!allow_eigen) return result;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eig(A);
    if (eig.info() != Eigen::Success) return result;
    const Eigen::Vector2d lambda = eig.eigenvalues();
    const double floor = std::max(std::max(std::abs(lambda(0)), std::abs(lambda(1))), 1.0) * 1e-8;
    // Eigenvalues of 50 and -2 give a floor of 5e-7, so the second is inverted as 2e6: a direction
    // without information yields a large variance instead of a negative one.
    const Eigen::Vector2d d(1.0 / std::max(lambda(0), floor), 1.0 / std::max(lambda(1), floor));
    const bool regularized = lambda(0) < floor || lambda(1) < floor;
    const Eigen::Matrix2d cov = eig.eigenvectors() * d.asDiagonal() * eig.eigenvectors().transpose();
    SEPack1 candidate;
    if (fill_SEPack1_from_cov(cov, params, candidate)) {
        candidate.regularized = regularized;
        candidate.method = regularized ? "regularized AI inverse (eigenvalue floor)" : "eigen AI inverse";
        return candidate;
    }
    return result;
}

BLUPSol1 solve_blup_uni(const SpMat& Ainv, const DataPack1& data, const Params1& params, CSolver& C) {
    BLUPSol1 blup;
    // C set up at this very point (the fit's last) is the matrix a new set-up would make.
    if (!C.set_up_at(params1_point(params)) && !build_C_and_factorize_uni(Ainv, data, params, C, false)) return blup;
    Eigen::VectorXd rhs, sol;
    // The right-hand side carries the residual weight 1 / se2; the solution holds the fixed
    // effects first.
    Wt_times_vec_uni(data, data.y * (1.0 / params.se2), rhs);
    if (!C.solve(rhs, sol)) return blup;
    blup.beta = sol.head(data.p);
    blup.u = sol.segment(data.p, data.N);
    blup.ok = true;
    return blup;
}

}  // namespace quennix
