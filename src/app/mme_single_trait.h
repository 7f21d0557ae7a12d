#pragma once
// The single-trait animal model on the sparse mixed-model equations: data,
// average-information REML on the full equations, results and breeding values.
#include <string>
#include <vector>

#include "app/mme_setup.h"
#include "mme/sparse_single_fit.h"
#include "phenotype/mme_packs.h"

namespace quennix {

// Ainv is the working inverse, ainv_scale the factor --normalize multiplied it by
// (1 without).
int run_mme_single_trait(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                         const std::vector<std::string>& ids, SparseInverseSolver& Asolver,
                         const MMESolverSettings& settings);

// The observed-only route to its end (result block and file, and with --predict
// the BLUP files). Throws when A22 cannot be had, the dense REML fails, or an
// output cannot be written; the caller decides between fall-back and failure.
void run_mme_uni_observed_route(const RunOptions& o, Logger& log, const SpMat& Ainv, double ainv_scale,
                                const std::vector<std::string>& ids, const SparseInverseSolver& Asolver,
                                const MMESolverSettings& settings, const DataPack1& pack);

// "Boundary convergence" when (converged or practical) and at a boundary, else
// "Converged", "Practical convergence" or "Not converged".
std::string mme_uni_convergence_label(bool converged_or_practical, bool boundary, bool converged, bool practical);

// Log block and result file of the full route; then, with --predict, the BLUP
// with its fixed-effect and breeding-value files (C is the loop's solver).
void report_mme_uni_full(const RunOptions& o, Logger& log, const DataPack1& pack, const MMEUniFullResult& result);
// With standardised (the records the fit ran on) and fit_point (its final
// standardised point), a C the fit left set up there is used as it is.
void write_mme_uni_blup(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                        const DataPack1& pack, const Params1& params, CSolver& C,
                        const StandardisedPack1* standardised = nullptr, const Params1* fit_point = nullptr);

// After the set holding ".beta" (and ".anova" when written) is committed: the
// console lines, and an older run's ".anova" removed when none was written.
void report_mme_fixed_effect_files(const std::string& out, bool anova_written);

}  // namespace quennix
