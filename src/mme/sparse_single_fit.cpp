#include "mme/sparse_single_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/machine_load.h"
#include "core/run_log.h"
#include "mme/c_solver.h"
#include "mme/logdet_path.h"
#include "mme/mme_solver_settings.h"
#include "numerics/line_search.h"
#include "numerics/single_threaded_blas.h"
#include "numerics/trait_scale.h"
#include "numerics/trust_region.h"

namespace quennix {

namespace {

constexpr const char* DOGLEG_RESCUE =
    "AI dogleg step failed; switching to coarse h2-grid rescue for this iteration.";
constexpr const char* LINE_SEARCH_RESCUE =
    "AI line search failed; switching to coarse h2-grid rescue for this iteration.";
constexpr const char* SCORE_RESCUE =
    "Score/AI PCG solve failed after retry; switching to coarse h2-grid rescue for this iteration.";
constexpr const char* START_REFINEMENT =
    "Default 0.3/0.7 initialization is being refined with a coarse h2 grid for large full-Ainv PCG REML.";
constexpr const char* PRACTICAL_REASON =
    "likelihood plateau + stable variance components + no acceptable improving PCG/SLQ step";
constexpr int LINE_SEARCH_TRIALS = 20;

// Equations from which the fit measures the machine's idle cores and runs on no
// more threads than those: its factorisations, selected inversions and sparse
// products are many short parallel regions, each ending at a barrier, and on a
// machine whose cores are taken eight threads ran slower than one. Smaller fits
// take too little time to repay the measurement. The sums are the same for any
// team.
constexpr std::int64_t SPARSE_FIT_TEAM_MEASURED_FROM = 20000;

// The trust region of this loop, in the dogleg's AI-diagonal metric
// z = D s, D = diag(max(|AI_ii|, 1e-8)), whatever the units of the variances:
// the first radius is the Newton step's length there; a step that gained more
// than 3/4 of its prediction or reached 0.8 of the radius raises it to twice
// the step's length, with no cap; a rejected one quarters it. No fallback: the
// loop has its own rescue.
TrustRegionSettings sparse_single_trust_region() {
    TrustRegionSettings s;
    s.scaling = DoglegScaling::AiDiagonal;
    s.first_radius_from = FirstRadius::NewtonDirection;
    s.first_radius_min = 1e-12;
    s.first_radius_nan = 1e-12;
    s.grow_rho = 0.75;
    s.grow_edge_share = 0.8;
    s.grow_factor = 2.0;
    s.radius_cap = std::numeric_limits<double>::infinity();
    s.shrink_factor = 0.25;
    s.min_radius = 1e-12;
    s.accept_rho = 1e-4;
    s.min_predicted_gain = 1e-12;
    s.trials = 12;
    s.floor_approach = PARAMS1_FLOOR_APPROACH;
    s.fallback = TrustRegionFallback::None;
    return s;
}

// The line search: fractions step0, step0/2, ... of the AI step; a trial that
// keeps the log-likelihood is taken.
LineSearchSettings sparse_single_line_search() {
    LineSearchSettings s;
    s.fractions = LINE_SEARCH_TRIALS;
    s.slack = 0.0;
    return s;
}

double h2_of(const Params1& p) { return p.sa2 / (p.sa2 + p.se2); }

const char* step_name_of(StepMethod step) {
    switch (step) {
        case STEP_DOGLEG: return "dogleg";
        case STEP_MULTI_TRY: return "multi-try";
        case STEP_AI_HALVING: return "ai-halving";
        case STEP_GCTA_AI: return "gcta-ai";
        default: return "line-search";
    }
}

// The rows of the iteration table, in the trait's units.
void iteration_row(Logger& log, const TraitScale& units, int iter, double logL, const Params1& p, double dlogL) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%6d %14.3f %11.4f %11.4f %8.4f %11.2e\n", iter, units.logL(logL),
                  units.variance(p.sa2), units.variance(p.se2), h2_of(p), dlogL);
    log << buffer;
}

void first_row(Logger& log, const TraitScale& units, double logL, const Params1& p) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%6d %14.3f %11.4f %11.4f %8.4f %11s\n", 1, units.logL(logL),
                  units.variance(p.sa2), units.variance(p.se2), h2_of(p), "-");
    log << buffer;
}

// The loop of the fit, on the standardised trait (pack); rows, log lines and
// the result are in the trait's units. C is the run's coefficient-matrix solver.
class SparseSingleLoop {
public:
    SparseSingleLoop(const SparseSingleFitSettings& settings, Logger& log, const SpMat& Ainv, const DataPack1& pack,
                     const TraitScale& units, SparseInverseSolver& Asolver, CSolver& C)
        : settings_(settings), log_(log), Ainv_(Ainv), pack_(pack), units_(units), Asolver_(Asolver), C_(C),
          pcg_(C.backend == MME_BACKEND_PCG), nprobe_(std::max(5, settings.hutch_probes)),
          hutch_seed_(settings.hutch_seed), floors_(params1_step_floors(pack.var_y)),
          trust_(sparse_single_trust_region()) {
        if (pcg_ && settings.trace_mode == TRACE_FDIFF)
            path_.emplace(Asolver, pack, logdet_slope_probes(nprobe_), hutch_seed_);
    }

    MMEUniFullResult run();

private:
    bool score_ai(int iter, Eigen::VectorXd& score, Eigen::MatrixXd& AI, bool retry,
                  Eigen::VectorXd* score_mc_se = nullptr);
    // A step by the trust region (dogleg) or the line search from the current
    // point; true with the accepted point and its evaluation (Py included).
    bool trial_step(bool use_dogleg, const Eigen::Vector2d& d, const Eigen::Vector2d& g, const Eigen::Matrix2d& H,
                    Params1& next, EvalRes1& next_eval);
    bool rescue(const std::string& reason, Params1& next, EvalRes1& next_eval) {
        return rescue_params_uni_h2_grid(Ainv_, pack_, cur_, cur_eval_, C_, log_, reason, units_.logL(0.0), next,
                                         next_eval);
    }
    // Takes an accepted point: its row, the change measures, the new current
    // point. A trial point was ranked (ranked_trial); a rescued one restarts the path.
    void accept(int iter, const Params1& next, EvalRes1&& next_eval, bool ranked_trial);
    // The log-likelihood trial points are ranked against: the path's when
    // log|C| is carried along it, else the evaluation's.
    double ranked_logL() const { return path_ ? path_->logL() : cur_eval_.logL; }

    const SparseSingleFitSettings& settings_;
    Logger& log_;
    const SpMat& Ainv_;
    const DataPack1& pack_;
    const TraitScale& units_;
    SparseInverseSolver& Asolver_;
    CSolver& C_;
    const bool pcg_;
    const int nprobe_;
    const std::uint64_t hutch_seed_;
    const Eigen::VectorXd floors_;

    Params1 cur_;
    EvalRes1 cur_eval_;
    TrustRegionController trust_;  // its radius carries over between iterations
    std::optional<LogdetPath> path_;  // PCG with finite-difference scores
    int small_changes_ = 0;
    double last_rel_ll_ = std::numeric_limits<double>::infinity();
    double last_rel_param_ = std::numeric_limits<double>::infinity();
};

bool SparseSingleLoop::score_ai(int iter, Eigen::VectorXd& score, Eigen::MatrixXd& AI, bool retry,
                                Eigen::VectorXd* score_mc_se) {
    const auto call = [&] {
        return compute_score_AI_uni_dispatch(settings_.trace_mode, Ainv_, Asolver_, pack_, cur_, C_, cur_eval_.Py,
                                             nprobe_, score, AI, hutch_seed_, score_mc_se);
    };
    if (call()) return true;
    if (!retry || !pcg_) return false;
    const int ainv_old = Asolver_.pcg_maxit, mme_old = C_.pcg_maxit;
    Asolver_.pcg_maxit = raised_pcg_cap(ainv_old);
    C_.pcg_maxit = raised_pcg_cap(mme_old);
    log_ << "⚠️  Score/AI PCG solve failed at iter " << iter << "; retrying with higher PCG iteration budget (Ainv "
         << ainv_old << " -> " << Asolver_.pcg_maxit << ", MME " << mme_old << " -> " << C_.pcg_maxit << ").\n";
    return call();
}

bool SparseSingleLoop::trial_step(bool use_dogleg, const Eigen::Vector2d& d, const Eigen::Vector2d& g,
                                  const Eigen::Matrix2d& H, Params1& next, EvalRes1& next_eval) {
    // A trial point is floored and evaluated with P y (one solve more than the
    // log-likelihood needs), so the accepted one is ready to become current.
    Params1 trial_params;
    EvalRes1 trial_eval;
    const RemlTrialFn trial = [&](const Eigen::VectorXd& sigma, double& logL) {
        const Params1 candidate = enforce_pd_params1(Params1{sigma(0), sigma(1), true}, pack_.var_y);
        EvalRes1 evaluated = eval_reml_uni(Ainv_, pack_, candidate, C_, true);
        if (!evaluated.ok) return false;
        logL = evaluated.logL;
        if (path_ && !path_->rank(candidate, evaluated, C_, logL)) return false;
        trial_params = candidate;
        trial_eval = std::move(evaluated);
        return true;
    };
    const Eigen::VectorXd sigma = Eigen::Vector2d(cur_.sa2, cur_.se2);
    bool accepted = false;
    if (use_dogleg) {
        const Eigen::VectorXd score = g, newton = d;
        const Eigen::MatrixXd ai = H;
        const std::vector<int> free = {0, 1};  // nothing is held at a floor
        const TrustRegionStart at{sigma, floors_, ranked_logL(), score, ai, newton, free};
        accepted = trust_.step(at, trial).accepted;
    } else {
        accepted = backtracking_line_search(sigma, settings_.step0 * d, floors_, ranked_logL(), 0.0,
                                            sparse_single_line_search(), trial)
                       .accepted;
    }
    // Both return right after the trial they accept, so it was the last one evaluated.
    if (!accepted) return false;
    next = trial_params;
    next_eval = std::move(trial_eval);
    return true;
}

void SparseSingleLoop::accept(int iter, const Params1& next, EvalRes1&& next_eval, bool ranked_trial) {
    const double old_logL = ranked_logL();
    double new_logL = next_eval.logL;
    if (path_) {
        // C is set up at next: the trial's or the rescue's last evaluation.
        if (ranked_trial)
            path_->advance();
        else if (!path_->restart(next, next_eval, C_))
            throw NumericalFailure("The log-determinant's slope failed at iter " + std::to_string(iter));
        new_logL = path_->logL();
    }
    iteration_row(log_, units_, iter, new_logL, next, new_logL - old_logL);
    // Relative to the standardised trait's log-likelihood: the same in any units.
    last_rel_ll_ = std::abs(new_logL - old_logL) / (std::abs(old_logL) + 1e-12);
    last_rel_param_ = std::max(std::abs(next.sa2 - cur_.sa2) / (std::abs(cur_.sa2) + 1e-12),
                               std::abs(next.se2 - cur_.se2) / (std::abs(cur_.se2) + 1e-12));
    small_changes_ = last_rel_ll_ < 1e-6 ? small_changes_ + 1 : 0;
    cur_ = next;
    cur_eval_ = std::move(next_eval);
}

MMEUniFullResult SparseSingleLoop::run() {
    MMEUniFullResult result;
    cur_ = enforce_pd_params1(Params1{0.3 * pack_.var_y, 0.7 * pack_.var_y, true}, pack_.var_y);
    cur_eval_ = eval_reml_uni(Ainv_, pack_, cur_, C_, true);
    if (!cur_eval_.ok) {
        const std::string too_large = factor_too_large_message(C_);
        throw NumericalFailure(too_large.empty() ? "Initial eval failed." : too_large);
    }
    if (pcg_ && pack_.N >= 100000) {
        Params1 refined;
        EvalRes1 refined_eval;
        if (rescue(START_REFINEMENT, refined, refined_eval)) {
            cur_ = refined;
            cur_eval_ = std::move(refined_eval);
        }
    }
    if (path_ && !path_->restart(cur_, cur_eval_, C_)) throw NumericalFailure("Initial eval failed.");

    const StepMethod step = settings_.step_method == STEP_DEFAULT ? STEP_LINE_SEARCH : settings_.step_method;
    const bool use_dogleg = step == STEP_DOGLEG;
    result.step_name = step_name_of(step);
    const char* backend = mme_backend_name(C_.backend);
    result.method_label = std::string("AI-REML, FULL Ainv + Z [") + backend + (pcg_ ? "/slq] (" : "] (") +
                          result.step_name + ")";
    result.pcg_backend = pcg_;
    log_ << "step method: " << result.step_name
         << (use_dogleg ? " (trust-region dogleg)\n" : " (backtracking line search)\n");
    if (path_)
        log_ << "Trial points are ranked with log|C| carried from its tr(P) slopes (the finite-difference score's); "
                "LogL(est) is the start's SLQ estimate plus those changes.\n";
    // Under PCG the log-likelihood is a Lanczos estimate, and the table says so.
    log_ << (pcg_ ? "\n  Iter     LogL(est)         sa2         se2        h2      ΔLogL\n"
                  : "\n  Iter          LogL         sa2         se2        h2      ΔLogL\n")
         << std::string(72, '-') << "\n";
    first_row(log_, units_, cur_eval_.logL, cur_);

    const int cap = std::max(3, settings_.max_iter);
    const char* rescue_reason = use_dogleg ? DOGLEG_RESCUE : LINE_SEARCH_RESCUE;
    int last_iter = 1;
    bool rejected_last = false;
    for (int iter = 2; iter <= cap; ++iter) {
        last_iter = iter;
        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
        Params1 next;
        EvalRes1 next_eval;
        if (!score_ai(iter, score, AI, true)) {
            if (pcg_ && rescue(SCORE_RESCUE, next, next_eval)) {
                accept(iter, next, std::move(next_eval), false);
                small_changes_ = 0;
                continue;
            }
            log_sparse_pcg_diagnostics(log_,
                                       "Univariate score/AI failed after retry; this is a linear-solver failure, not "
                                       "necessarily a variance-update failure.",
                                       Asolver_, C_);
            throw NumericalFailure("Score/AI failed at iter " + std::to_string(iter));
        }
        Eigen::VectorXd delta;
        if (!solve_delta(AI, score, delta))
            throw NumericalFailure("Solve delta failed at iter " + std::to_string(iter));
        const Eigen::Vector2d d = delta.head(2), g = score.head(2);
        const Eigen::Matrix2d H = AI.topLeftCorner(2, 2);

        const bool stepped = trial_step(use_dogleg, d, g, H, next, next_eval);
        const bool accepted = stepped || (pcg_ && rescue(rescue_reason, next, next_eval));
        if (!accepted) {
            iteration_row(log_, units_, iter, ranked_logL(), cur_, 0.0);
            if (iter == 2) continue;
            if (pcg_ && last_rel_param_ < 5e-4 && last_rel_ll_ < 5e-6) {
                result.practical = true;
                result.practical_reason = PRACTICAL_REASON;
                log_ << "\n✓ Practical convergence at iteration " << iter << " (" << PRACTICAL_REASON << ")\n";
            }
            rejected_last = true;
            break;
        }
        accept(iter, next, std::move(next_eval), stepped);
        if (small_changes_ > 2 && iter != 2) {
            log_ << "\n✓ Converged at iteration " << iter << " (relative LL change < 1e-06)\n";
            result.converged = true;
            break;
        }
    }
    result.iterations = last_iter;
    if (!result.converged && !result.practical)
        log_ << "\n⚠️  REML did not satisfy convergence criteria after " << last_iter << " iterations.\n";

    Eigen::VectorXd score, score_se;
    Eigen::MatrixXd AI;
    if (score_ai(last_iter, score, AI, false, &score_se)) {
        // The score is in 1 / variance: back to the trait's units by 1 / s^2.
        const double per_variance = units_.variance(1.0);
        result.score_norm = score.norm() / per_variance;
        result.score_mc_se = score_se.norm() / per_variance;
        result.stopped_in_noise_check = rejected_last && score_se.allFinite() && result.score_mc_se > 0.0;
        result.se = compute_SE_from_AI_uni(AI, cur_, pcg_);
        result.se_valid = result.se.ok && result.se.se.size() == 2 && result.se.se(0) > 0.0 &&
                          result.se.se(1) > 0.0 && result.se.se_h2 > 0.0;
        if (result.se.se.size() == 2)
            result.se.se = Eigen::Vector2d(units_.variance(result.se.se(0)), units_.variance(result.se.se(1)));
    }
    result.params = Params1{units_.variance(cur_.sa2), units_.variance(cur_.se2), true};
    result.standardised_params = cur_;
    result.logL = units_.logL(cur_eval_.logL);
    result.logL_mc_se = cur_eval_.logL_mc_se;
    return result;
}

}  // namespace

std::string monte_carlo_distance_line(const MMEUniFullResult& result) {
    if (!result.stopped_in_noise_check) return "";
    const double ratio = result.score_norm / result.score_mc_se;
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "Score norm at the final point: %.3e, %.2f times its Monte-Carlo SE (%.3e): ", result.score_norm,
                  ratio, result.score_mc_se);
    return std::string(buffer) + (ratio < 2.0 ? "within the traces' Monte-Carlo error of the optimum"
                                              : "beyond the traces' Monte-Carlo error; the optimum was not reached");
}

StandardisedPack1 standardise_pack1(const DataPack1& data) {
    StandardisedPack1 out{standardise_trait(Eigen::SparseMatrix<double>(data.X), data.y), data};
    out.pack.y = out.units.y;
    out.pack.var_y = data.var_y / (out.units.s * out.units.s);
    return out;
}

MMEUniFullResult fit_sparse_single_trait(const StandardisedPack1& standardised, const SpMat& Ainv,
                                         SparseInverseSolver& Asolver, CSolver& C,
                                         const SparseSingleFitSettings& settings, Logger& log) {
    const PhaseThreads team = threads_for_busy_machine(standardised.pack.N >= SPARSE_FIT_TEAM_MEASURED_FROM);
    log << smaller_team_line(team.threads(), team.replaced());
    SparseSingleLoop loop(settings, log, Ainv, standardised.pack, standardised.units, Asolver, C);
    return loop.run();
}

MMEUniFullResult fit_sparse_single_trait(const DataPack1& data, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                         CSolver& C, const SparseSingleFitSettings& settings, Logger& log) {
    const StandardisedPack1 standardised = standardise_pack1(data);
    MMEUniFullResult result = fit_sparse_single_trait(standardised, Ainv, Asolver, C, settings, log);
    // C was set up on the standardised copy, which ends here; whoever solves
    // with C next sets it up again on the caller's data.
    C.ok = false;
    C.setup_point.clear();
    C.C_matvec = nullptr;
    return result;
}

}  // namespace quennix
