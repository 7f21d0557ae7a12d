#pragma once
// Runs one of the five dense single-trait REML methods and returns the outcome as one summary record, for callers that fit
// the dense model on a relationship block of their own (the observed-only
// path of the sparse MME mode).
#include <Eigen/Dense>

#include <string>

#include "core/run_log.h"
#include "reml_single/dense_methods.h"
#include "reml_single/reml_enums.h"

namespace quennix {

struct DenseSingleTraitSummaryResult {
    bool ok = false;  // the method ran and returned
    double h2 = 0.0;  // the method's h2
    // From the method's record when it is valid, otherwise NaN.
    double sigma_a2 = 0.0;
    double sigma_e2 = 0.0;
    double se_sigma_a2 = 0.0;
    double se_sigma_e2 = 0.0;
    double se_h2 = 0.0;
    std::string method;  // the caller's label, unchanged
    // The record's flags: a caller must not report an unconverged fit as
    // converged, nor use a fit whose components are not both positive.
    bool converged = false;
    bool valid = false;
};

// Writes the method's line to the log, runs it and summarises the record it
// returns. Throws std::runtime_error "run_dense_single_trait_reml_method:
// invalid var_method" for a value outside the enumeration (nothing printed);
// errors of the method pass through unchanged.
template <typename KernelMatrix>
DenseSingleTraitSummaryResult run_dense_single_trait_reml_method(Logger& log, const KernelMatrix& K,
                                                                 const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                                 DenseRemlMethod method, const std::string& label,
                                                                 const DenseRemlSettings& settings);

}  // namespace quennix
