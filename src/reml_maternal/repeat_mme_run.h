#pragma once
// The sparse-MME run of the models with a second random effect beside the
// animal (repeated records: permanent environment; maternal environment: the
// dam's environment) on the full equations: start values, the dogleg REML,
// the final evaluation with its iteration table, standard errors and the
// result record; then, with prediction, the BLUP with its reliabilities. The
// variants differ only in their labels.
#include <Eigen/Dense>

#include <functional>
#include <string>
#include <vector>

#include "mme/mme_repeat_model.h"
#include "numerics/selected_inverse.h"
#include "reml_multi/multi_component_ebv.h"
#include "reml_multi/multi_reml_records.h"
#include "report/reliability_stats.h"

namespace quennix {

class Logger;

struct Repeat1MMEVariant {
    std::string driver_label;   // "Repeatability": the dogleg's and retry messages' label
    std::string message_word;   // "repeatability": "Bad <word> init params." ...
    std::string table_head;     // the iteration table's head line
    std::string not_converged;  // the line's opening before the iteration count
    std::string method_prefix;  // the method label up to the backend name
    std::string reliability_label, reliability_second;
    std::function<double(const Eigen::VectorXd&)> ratio;  // the table's ratio column
};
Repeat1MMEVariant repeat1_repeatability_variant();
Repeat1MMEVariant repeat1_maternal_env_variant();

struct Repeat1MMESettings {
    TraceMode trace_mode = TRACE_HUTCH;
    int max_iter = 50;
    int hutch_probes = 48;  // used as at least 5
    std::vector<std::string> component_names;
};

struct Repeat1MMEFit {
    ParamsRepeat1 params;  // the final point, floored
    MultiComponentREMLResult result;
};

// The fit, logging the iteration table and the convergence line. C is the
// run's solver, configured by the caller; it is left set up near the final
// point. Throws NumericalFailure "Bad <word> init params.", "Initial <word>
// eval failed." or "Final <word> eval failed."; a failed score/AI at the final
// point only leaves the standard errors at MULTI_REML_NA_SE.
Repeat1MMEFit fit_repeat1_mme(const Repeat1MMEVariant& variant, const SpMat& Ainv, SparseInverseSolver& Asolver,
                              const DataPackRepeat1& pack, CSolver& C, const Repeat1MMESettings& settings,
                              Logger& log);

// The result record of a fit at params (sigma, ratios, their SEs when se.ok,
// boundary flags, method label from C's backend, the convergence warning).
MultiComponentREMLResult repeat1_result_record(const Repeat1MMEVariant& variant, const ParamsRepeat1& params,
                                               const SEPackRepeat1& se, const MultiREMLFitState& fit, double logL,
                                               MMESolverBackend backend, const std::vector<std::string>& names);

struct Repeat1MMEPrediction {
    BLUPSolRepeat1 blup;
    RepeatabilityReliabilityStats reliability;  // ok only when asked for and computed
    MultiComponentResult effects;               // [animal, second effect], total = their sum
    // Under PCG, the selected inverse of C the reliabilities took, for the
    // fixed-effect report (no second factorisation of the same C); else empty.
    SelectedInverse inverse;
};

// The BLUP at params, and with with_reliability the PEVs of both effects
// (a reliability that cannot be had is logged and left not ok). Throws
// NumericalFailure "<Word> BLUP solve failed." when the equations cannot be
// solved.
Repeat1MMEPrediction predict_repeat1_mme(const Repeat1MMEVariant& variant, const SpMat& Ainv,
                                         const DataPackRepeat1& pack, const ParamsRepeat1& params, CSolver& C,
                                         bool with_reliability, Logger& log);

}  // namespace quennix
