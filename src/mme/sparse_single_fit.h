#pragma once
// Average-information REML of the single-trait animal model on the full sparse
// mixed-model equations: start values, score and AI by the trace mode, a
// backtracking line search or a trust-region dogleg on the AI model, the
// coarse h2-grid rescue of PCG runs, the stopping rules, and the standard
// errors from the final AI. The iteration table goes to the log as it runs.
#include <cstdint>
#include <string>
#include <vector>

#include "mme/mme_enums.h"
#include "mme/mme_uni_score.h"
#include "mme/mme_uni_step.h"
#include "numerics/trait_scale.h"
#include "reml_single/reml_enums.h"

namespace quennix {

class Logger;

// What the fit reads from the run's options.
struct SparseSingleFitSettings {
    StepMethod step_method = STEP_DEFAULT;  // default means line search; only dogleg differs from it
    double step0 = 1.0;                     // first fraction of the line search
    int max_iter = 50;                      // at least 3 iterations are allowed
    TraceMode trace_mode = TRACE_HUTCH;
    int hutch_probes = 48;                  // Hutchinson probes of the score, raised to 5
    std::uint64_t hutch_seed = HUTCH_TRACE_SEED;
};

// The fit's record, handed to the report.
struct MMEUniFullResult {
    Params1 params;
    double logL = 0.0;
    double logL_mc_se = 0.0;  // Monte-Carlo SE of logL when log|C| is a Lanczos estimate (PCG); 0 when exact
    SEPack1 se;
    bool se_valid = false;
    bool converged = false;  // strict
    bool practical = false;
    std::string practical_reason;
    int iterations = 1;
    std::string step_name;
    std::string method_label;
    bool pcg_backend = false;  // the equations were solved by PCG with SLQ traces
    // The final point on the standardised trait, where the fit on records the
    // caller standardised leaves C set up.
    Params1 standardised_params;
    // A fit with stochastic traces that ended on a step it could not accept:
    // the norm of the score at the final point against the Monte-Carlo SE of
    // that norm, sqrt(sum of the entries' squared SEs) (trait's units).
    bool stopped_in_noise_check = false;
    double score_norm = 0.0;
    double score_mc_se = 0.0;
    std::vector<std::string> warnings;  // the run's, filled by the caller
};

// For a fit with stopped_in_noise_check: "Score norm at the final point: ..."
// with the ratio to its Monte-Carlo SE, and, below two, that the point is
// within the traces' Monte-Carlo error of the optimum; otherwise empty.
std::string monte_carlo_distance_line(const MMEUniFullResult& result);

// A record pack with its trait standardised after the fixed effects
// (standardise_trait), and the scale that takes the fit's numbers back to the
// trait's units. var_y keeps its ratio to the trait's spread, so start values
// and floors sit where they sit in the trait's units.
struct StandardisedPack1 {
    TraitScale units;
    DataPack1 pack;
};
StandardisedPack1 standardise_pack1(const DataPack1& data);

// Fits sa2 and se2 from 0.3 / 0.7 Var(y). The fit works on the trait
// standardised after the fixed effects (so no tolerance of the numerics sees the
// trait's units) and reports variances, their SEs, the log-likelihood and the
// iteration table in the trait's units. C is the run's configured solver: it is
// left not set up (solve_blup_uni sets it up again); Asolver's PCG cap may be
// raised by a retried score/AI call. Throws NumericalFailure when the first
// evaluation, a score/AI call that no rescue replaces, or the AI step system fails.
MMEUniFullResult fit_sparse_single_trait(const DataPack1& data, const SpMat& Ainv, SparseInverseSolver& Asolver,
                                         CSolver& C, const SparseSingleFitSettings& settings, Logger& log);
// The same fit on records the caller standardised (standardise_pack1), which
// must outlive every solve with C: C is left as the last score call set it up,
// at result.standardised_params when that call succeeded, so the BLUP that
// follows at the same point solves without factorising C again.
MMEUniFullResult fit_sparse_single_trait(const StandardisedPack1& standardised, const SpMat& Ainv,
                                         SparseInverseSolver& Asolver, CSolver& C,
                                         const SparseSingleFitSettings& settings, Logger& log);

}  // namespace quennix
