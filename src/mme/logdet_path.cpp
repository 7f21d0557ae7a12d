/*
 * Carries a log-likelihood from point to point: the exact part's change is added in full, and
 * log|C| enters as minus half its trapezoid change. restart must succeed first; advance then
 * follows an accepted rank.
 */
#include "mme/logdet_path.h"

#include <cmath>

#include "mme/mme_uni_score.h"

namespace quennix {

bool LogdetPath::point_at(const Params1& params, const EvalRes1& eval, CSolver& C, Point& out) const {
    if (!eval.ok) return false;
    out.theta = Eigen::Vector2d(params.sa2, params.se2);
    out.exact_part = logL_without_logdet_C(eval);
    return logdet_C_slope_uni(Asolver_, data_, params, C, m_, seed_, out.slope);
}

bool LogdetPath::restart(const Params1& params, const EvalRes1& eval, CSolver& C) {
    Point p;
    if (!point_at(params, eval, C, p)) return false;
    p.logL = eval.logL;
    current_ = p;
    return true;
}

bool LogdetPath::rank(const Params1& trial, const EvalRes1& eval, CSolver& C, double& logL) {
    Point p;
    if (!point_at(trial, eval, C, p)) return false;
    const double logdet_change = 0.5 * (current_.slope + p.slope).dot(p.theta - current_.theta);
    p.logL = current_.logL + (p.exact_part - current_.exact_part) - 0.5 * logdet_change;
    if (!std::isfinite(p.logL)) return false;
    // Stored only on success: after a failed rank, trial_ still holds an earlier point, which
    // advance would wrongly make current.
    trial_ = p;
    logL = p.logL;
    return true;
}

void LogdetPath::advance() { current_ = trial_; }

}  // namespace quennix
