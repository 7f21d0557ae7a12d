#include "app/mme_single_trait.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/number_text.h"
#include "mme/mme_uni_score.h"
#include "mme/observed_a22_loader.h"
#include "phenotype/fit_records.h"
#include "phenotype/mme_loader.h"
#include "reml_multi/dogleg_step.h"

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
constexpr const char* AINV_ONLY_PCG_WARNING =
    "Ainv-only large-pedigree full-Ainv PCG/SLQ REML is experimental/approximate when no pedigree or matching dense "
    "A is available for observed-only reduction.";
constexpr int DOGLEG_TRIALS = 12;
constexpr int LINE_SEARCH_TRIALS = 20;
constexpr double RADIUS_MIN = 0.25, RADIUS_MAX = 64.0;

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

void iteration_row(Logger& log, int iter, double logL, const Params1& p, double dlogL) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%6d %14.3f %11.4f %11.4f %8.4f %11.2e\n", iter, logL, p.sa2, p.se2, h2_of(p),
                  dlogL);
    log << buffer;
}

void first_row(Logger& log, double logL, const Params1& p) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%6d %14.3f %11.4f %11.4f %8.4f %11s\n", 1, logL, p.sa2, p.se2, h2_of(p), "-");
    log << buffer;
}

// The loop of the full route. C is the run's coefficient-matrix solver.
class FullRouteLoop {
public:
    FullRouteLoop(const RunOptions& o, Logger& log, const SpMat& Ainv, const DataPack1& pack,
                  SparseInverseSolver& Asolver, CSolver& C, std::uint64_t hutch_seed)
        : o_(o), log_(log), Ainv_(Ainv), pack_(pack), Asolver_(Asolver), C_(C),
          pcg_(C.backend == MME_BACKEND_PCG), nprobe_(std::max(5, o.hutch_score)), hutch_seed_(hutch_seed) {}

    MMEUniFullResult run();

private:
    bool score_ai(int iter, Eigen::VectorXd& score, Eigen::MatrixXd& AI, bool retry);
    bool dogleg(const Eigen::Vector2d& d, const Eigen::Vector2d& g, const Eigen::Matrix2d& H, Params1& next,
                EvalRes1& next_eval);
    bool line_search(const Eigen::Vector2d& d, Params1& next, EvalRes1& next_eval);
    bool rescue(const std::string& reason, Params1& next, EvalRes1& next_eval) {
        return rescue_params_uni_h2_grid(Ainv_, pack_, cur_, cur_eval_, C_, log_, reason, next, next_eval);
    }
    // Takes an accepted point: its row, the change measures, the new current point.
    void accept(int iter, const Params1& next, EvalRes1&& next_eval);

    const RunOptions& o_;
    Logger& log_;
    const SpMat& Ainv_;
    const DataPack1& pack_;
    SparseInverseSolver& Asolver_;
    CSolver& C_;
    const bool pcg_;
    const int nprobe_;
    const std::uint64_t hutch_seed_;

    Params1 cur_;
    EvalRes1 cur_eval_;
    double radius_ = 0.0;  // unset
    int small_changes_ = 0;
    double last_rel_ll_ = std::numeric_limits<double>::infinity();
    double last_rel_param_ = std::numeric_limits<double>::infinity();
};

bool FullRouteLoop::score_ai(int iter, Eigen::VectorXd& score, Eigen::MatrixXd& AI, bool retry) {
    if (compute_score_AI_uni_dispatch(o_.trace_mode, Ainv_, Asolver_, pack_, cur_, C_, cur_eval_.Py, nprobe_, score,
                                      AI, hutch_seed_))
        return true;
    if (!retry || !pcg_) return false;
    const int ainv_old = Asolver_.pcg_maxit, mme_old = C_.pcg_maxit;
    Asolver_.pcg_maxit = raised_pcg_cap(ainv_old);
    C_.pcg_maxit = raised_pcg_cap(mme_old);
    log_ << "⚠️  Score/AI PCG solve failed at iter " << iter << "; retrying with higher PCG iteration budget (Ainv "
         << ainv_old << " -> " << Asolver_.pcg_maxit << ", MME " << mme_old << " -> " << C_.pcg_maxit << ").\n";
    return compute_score_AI_uni_dispatch(o_.trace_mode, Ainv_, Asolver_, pack_, cur_, C_, cur_eval_.Py, nprobe_,
                                         score, AI, hutch_seed_);
}

bool FullRouteLoop::dogleg(const Eigen::Vector2d& d, const Eigen::Vector2d& g, const Eigen::Matrix2d& H,
                           Params1& next, EvalRes1& next_eval) {
    if (!(radius_ > 0.0)) radius_ = std::clamp(d.norm(), RADIUS_MIN, RADIUS_MAX);
    for (int trial = 0; trial < DOGLEG_TRIALS; ++trial) {
        const MultiREMLDoglegStep step = compute_multi_reml_dogleg_step(H, g, radius_);
        if (!step.ok || step.step.size() != 2) return false;
        const auto shrink = [this, &step] {
            const double r = std::max(radius_, step.scaled_norm);
            radius_ = r > 4e-12 ? 0.25 * r : 1e-12;
        };
        const Eigen::Vector2d full = step.step;
        const double alpha = params1_feasible_step_scale(cur_, full, pack_.var_y);
        if (!(alpha > 0.0)) {
            shrink();
            continue;
        }
        const Eigen::Vector2d s = alpha * full;
        const double predicted = g.dot(s) - 0.5 * s.dot(H * s);
        if (!(predicted > 1e-12)) {
            shrink();
            continue;
        }
        Params1 candidate = cur_;
        candidate.sa2 += s(0);
        candidate.se2 += s(1);
        candidate = enforce_pd_params1(candidate, pack_.var_y);
        const EvalRes1 trial_eval = eval_reml_uni(Ainv_, pack_, candidate, C_, false);
        if (trial_eval.ok) {
            const double rho = (trial_eval.logL - cur_eval_.logL) / predicted;
            // Written so that NaN rejects.
            if (rho > 1e-4) {
                EvalRes1 with_py = eval_reml_uni(Ainv_, pack_, candidate, C_, true);
                if (with_py.ok) {
                    if (rho > 0.75 || s.norm() >= 0.8 * radius_)
                        radius_ = std::min(std::max(radius_, 2.0 * s.norm()), RADIUS_MAX);
                    next = candidate;
                    next_eval = std::move(with_py);
                    return true;
                }
            }
        }
        shrink();
    }
    return false;
}

bool FullRouteLoop::line_search(const Eigen::Vector2d& d, Params1& next, EvalRes1& next_eval) {
    double alpha = o_.step0;
    for (int trial = 0; trial < LINE_SEARCH_TRIALS; ++trial, alpha *= 0.5) {
        Params1 candidate = cur_;
        candidate.sa2 += alpha * d(0);
        candidate.se2 += alpha * d(1);
        candidate = enforce_pd_params1(candidate, pack_.var_y);
        const EvalRes1 trial_eval = eval_reml_uni(Ainv_, pack_, candidate, C_, false);
        if (!trial_eval.ok || !(trial_eval.logL >= cur_eval_.logL)) continue;
        EvalRes1 with_py = eval_reml_uni(Ainv_, pack_, candidate, C_, true);
        if (!with_py.ok) continue;
        next = candidate;
        next_eval = std::move(with_py);
        return true;
    }
    return false;
}

void FullRouteLoop::accept(int iter, const Params1& next, EvalRes1&& next_eval) {
    const double old_logL = cur_eval_.logL;
    iteration_row(log_, iter, next_eval.logL, next, next_eval.logL - old_logL);
    last_rel_ll_ = std::abs(next_eval.logL - old_logL) / (std::abs(old_logL) + 1e-12);
    last_rel_param_ = std::max(std::abs(next.sa2 - cur_.sa2) / (std::abs(cur_.sa2) + 1e-12),
                               std::abs(next.se2 - cur_.se2) / (std::abs(cur_.se2) + 1e-12));
    small_changes_ = last_rel_ll_ < 1e-6 ? small_changes_ + 1 : 0;
    cur_ = next;
    cur_eval_ = std::move(next_eval);
}

MMEUniFullResult FullRouteLoop::run() {
    MMEUniFullResult result;
    cur_ = enforce_pd_params1(Params1{0.3 * pack_.var_y, 0.7 * pack_.var_y, true}, pack_.var_y);
    cur_eval_ = eval_reml_uni(Ainv_, pack_, cur_, C_, true);
    if (!cur_eval_.ok) throw NumericalFailure("Initial eval failed.");
    if (pcg_ && pack_.N >= 100000) {
        Params1 refined;
        EvalRes1 refined_eval;
        if (rescue(START_REFINEMENT, refined, refined_eval)) {
            cur_ = refined;
            cur_eval_ = std::move(refined_eval);
        }
    }

    const StepMethod step = o_.step_method == STEP_DEFAULT ? STEP_LINE_SEARCH : o_.step_method;
    const bool use_dogleg = step == STEP_DOGLEG;
    result.step_name = step_name_of(step);
    const char* backend = mme_backend_name(C_.backend);
    result.method_label = std::string("AI-REML, FULL Ainv + Z [") + backend + (pcg_ ? "/slq] (" : "] (") +
                          result.step_name + ")";
    result.pcg_backend = pcg_;
    log_ << "step method: " << result.step_name
         << (use_dogleg ? " (trust-region dogleg)\n" : " (backtracking line search)\n");
    log_ << "\n  Iter          LogL         sa2         se2        h2      ΔLogL\n" << std::string(72, '-') << "\n";
    first_row(log_, cur_eval_.logL, cur_);

    const int cap = std::max(3, o_.max_iter_mme);
    const char* rescue_reason = use_dogleg ? DOGLEG_RESCUE : LINE_SEARCH_RESCUE;
    int last_iter = 1;
    for (int iter = 2; iter <= cap; ++iter) {
        last_iter = iter;
        Eigen::VectorXd score;
        Eigen::MatrixXd AI;
        Params1 next;
        EvalRes1 next_eval;
        if (!score_ai(iter, score, AI, true)) {
            if (pcg_ && rescue(SCORE_RESCUE, next, next_eval)) {
                accept(iter, next, std::move(next_eval));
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

        bool accepted = use_dogleg ? dogleg(d, g, H, next, next_eval) : line_search(d, next, next_eval);
        if (!accepted && pcg_) accepted = rescue(rescue_reason, next, next_eval);
        if (!accepted) {
            iteration_row(log_, iter, cur_eval_.logL, cur_, 0.0);
            if (iter == 2) continue;
            if (pcg_ && last_rel_param_ < 5e-4 && last_rel_ll_ < 5e-6) {
                result.practical = true;
                result.practical_reason = PRACTICAL_REASON;
                log_ << "\n✓ Practical convergence at iteration " << iter << " (" << PRACTICAL_REASON << ")\n";
            }
            break;
        }
        accept(iter, next, std::move(next_eval));
        if (small_changes_ > 2 && iter != 2) {
            log_ << "\n✓ Converged at iteration " << iter << " (relative LL change < 1e-06)\n";
            result.converged = true;
            break;
        }
    }
    result.iterations = last_iter;
    if (!result.converged && !result.practical)
        log_ << "\n⚠️  REML did not satisfy convergence criteria after " << last_iter << " iterations.\n";

    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    if (score_ai(last_iter, score, AI, false)) {
        result.se = compute_SE_from_AI_uni(AI, cur_, pcg_);
        result.se_valid = result.se.ok && result.se.se.size() == 2 && result.se.se(0) > 0.0 &&
                          result.se.se(1) > 0.0 && result.se.se_h2 > 0.0;
    }
    result.params = cur_;
    result.logL = cur_eval_.logL;
    return result;
}

}  // namespace

std::string mme_uni_convergence_label(bool converged_or_practical, bool boundary, bool converged, bool practical) {
    if (converged_or_practical && boundary) return "Boundary convergence";
    if (converged) return "Converged";
    if (practical) return "Practical convergence";
    return "Not converged";
}

int run_mme_single_trait(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                         const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                         const MMESolverSettings& settings) {
    log << "\n========== Univariate mode ==========\n"
        << "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n";
    const DataPack1 pack = read_uni_with_covars_allow_missing(o.phefile, ids, o.phe_pos, o.covar_work, o.qcovar_work,
                                                              log.console.out);
    check_records_before_fit(pack.y, pack.X, pack.beta_names);
    log << "\n========== AI-REML (UNI, FULL Ainv + Z) ==========\n"
        << "N_all=" << pack.N << ", M_used=" << pack.used_animals.size() << ", nobs=" << pack.nobs
        << ", p=" << pack.p;
    switch (o.trace_mode) {
        case TRACE_FDIFF: log << ", trace=finite-difference score\n"; break;
        case TRACE_EXACT: log << ", trace=exact MME-column solve\n"; break;
        default: log << ", trace=Hutchinson, m=" << std::max(5, o.hutch_score) << "\n"; break;
    }
    std::vector<std::string> warnings;
    const bool forced = o.mme_reml_mode == MME_REML_OBSERVED_ONLY;
    if (forced || (o.mme_reml_mode == MME_REML_AUTO && should_use_observed_dense_reml_for_mme(pack.N, pack.nobs))) {
        try {
            run_mme_uni_observed_route(o, log, Ainv, ainv_scale, ids, Asolver, settings, pack);
            return 0;
        } catch (const FatalInputError&) {
            throw;  // an input that ends any run
        } catch (const std::exception& e) {
            log << "⚠️  Observed-only REML acceleration unavailable: " << e.what() << "\n";
            if (forced) throw NumericalFailure(std::string("Observed-only MME REML requested but unavailable: ") + e.what());
            log << "   Falling back to legacy full-Ainv MME REML.\n";
            if (settings.backend == MME_BACKEND_PCG && o.pedigree.empty()) {
                warnings.push_back(AINV_ONLY_PCG_WARNING);
                log << "⚠️  " << AINV_ONLY_PCG_WARNING << "\n"
                    << "   Prefer --pedigree or a matching dense A prefix for production variance-component "
                       "estimation.\n";
            }
        }
    }

    CSolver C;
    configure_csolver(C, settings);
    FullRouteLoop loop(o, log, Ainv, pack, Asolver, C, settings.hutch_seed);
    MMEUniFullResult result = loop.run();
    result.warnings = std::move(warnings);
    report_mme_uni_full(o, log, pack, result);
    if (o.predict_single) write_mme_uni_blup(o, log, Ainv, ids, pack, result.params, C);
    return 0;
}

}  // namespace quennix
