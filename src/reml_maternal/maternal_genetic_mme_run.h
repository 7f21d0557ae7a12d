#pragma once
// The sparse-MME run of the correlated direct and maternal genetic model
// (maternal_genetic_mme_model.h) on the full equations: start values refined
// by a grid over the direct-maternal correlation, the dogleg REML, the final
// evaluation with its iteration table, standard errors and the result record
// the maternal-genetic report writes; then, with prediction, the BLUP of both
// effects with their reliabilities.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "numerics/selected_inverse.h"
#include "numerics/trait_scale.h"
#include "reml_maternal/maternal_genetic_mme_model.h"
#include "reml_maternal/maternal_genetic_reml.h"
#include "reml_multi/multi_component_ebv.h"
#include "reml_multi/multi_reml_records.h"
#include "report/reliability_stats.h"

namespace quennix {

class Logger;

struct MaternalGeneticMMESettings {
    TraceMode trace_mode = TRACE_HUTCH;
    int max_iter = 50;
    int hutch_probes = 48;  // used as at least 5
    std::vector<std::string> component_names;  // [direct, maternal]
    std::vector<std::string> data_warnings;    // appended to the result's warnings, in order
};

// The records with the trait standardised after the fixed effects
// (standardise_trait), and the scale that takes the fit's numbers back to the
// trait's units: the fit and the BLUP work on `pack`, so no tolerance, floor
// or finite-difference step of the model sees the trait's units. `pack` must
// outlive every solve with the run's C.
struct MaternalGeneticMMEData {
    TraitScale units;
    DataPackRepeat1 pack;
};
MaternalGeneticMMEData standardise_maternal_genetic_pack(const DataPackRepeat1& records);

struct MaternalGeneticMMEFit {
    MaternalGeneticCovarianceParams params;  // the final point, projected, in the trait's units
    MultiComponentREMLResult result;         // in the trait's units
};

// The fit, logging the start values, the iteration table and the convergence
// line in the trait's units. C is the run's solver, configured by the caller;
// it is left set up near the final point of data.pack. Throws NumericalFailure "Initial maternal-genetic eval failed." when
// the dogleg has no usable evaluation and "Final maternal-genetic eval
// failed."; a failed score/AI at the final point only leaves the standard
// errors at MULTI_REML_NA_SE.
MaternalGeneticMMEFit fit_maternal_genetic_corr_mme(const SpMat& Ainv, SparseInverseSolver& Asolver,
                                                    const DataPackRepeat1& records, const MaternalGeneticMMEData& data,
                                                    CSolver& C,
                                                    const MaternalGeneticMMESettings& settings, Logger& log);

// The result record of a fit at params: sigma (sa2, sm2, sam, se2), the shares
// h2, m2 of sa2 + sm2 + se2 with r_am third, their SEs when se.ok, the boundary
// flags (a variance at 1e-5 of the total, the covariance at its correlation
// bound), the method label from C's backend and the warnings (not converged,
// then data_warnings).
MultiComponentREMLResult maternal_genetic_corr_result_record(const MaternalGeneticCovarianceParams& params,
                                                             const MaternalGeneticCovarianceSEPack& se,
                                                             const MultiREMLFitState& fit, double logL,
                                                             MMESolverBackend backend,
                                                             const MaternalGeneticMMESettings& settings);

struct MaternalGeneticMMEPrediction {
    BLUPSolMaternalGeneticCorr blup;            // in the trait's units
    RepeatabilityReliabilityStats reliability;  // ok only when asked for and computed
    MultiComponentResult effects;               // [direct, maternal], total = their sum
    // C^-1 as C is left set up, times this, is the covariance of the fixed
    // effects in the trait's units.
    double beta_cov_scale = 1.0;
    // Under PCG, the selected inverse of C the reliabilities took, for the
    // fixed-effect report (no second factorisation of the same C); else empty.
    SelectedInverse inverse;
};

// The BLUP at params (in the trait's units), solved on data.pack, and with with_reliability the PEVs of both effects (a
// reliability that cannot be had is logged and left not ok). Throws
// NumericalFailure "Maternal-genetic BLUP solve failed." when the equations
// cannot be solved.
MaternalGeneticMMEPrediction predict_maternal_genetic_corr_mme(const SpMat& Ainv, const MaternalGeneticMMEData& data,
                                                               const MaternalGeneticCovarianceParams& params,
                                                               CSolver& C, bool with_reliability, Logger& log);

}  // namespace quennix
