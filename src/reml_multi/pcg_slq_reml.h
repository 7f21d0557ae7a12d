#pragma once
// Multi-component REML without ever forming V = sum_k sigma_k K_k + sigma_e I:
// every evaluation is the matrix-free PCG-SLQ evaluation, with the same probes
// (seed) throughout the fit, so trial points and iterates are compared with
// common random numbers. The default engine of --multi-kins, for kernels of
// tens of thousands of records held in single precision.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

#include "numerics/probe_dist.h"
#include "reml_multi/multi_reml_records.h"
#include "reml_multi/pcg_slq_evaluation.h"
#include "reml_multi/step_drivers.h"
#include "reml_single/reml_enums.h"

namespace quennix {

class Logger;

// The evaluation settings of one fit, the same at every evaluation.
struct MultiPCGSLQSettings {
    int probes = 5;  // probe floor, used as max(5, probes)
    int lanczos_steps = 30;
    int pcg_maxit = 500;
    double pcg_tol = 1e-5;
    SLQProbeDist probe_dist = SLQ_PROBE_RADEMACHER;
    std::uint64_t seed = 20260422ULL;
};

// Hutchinson solves of a fit that stopped at the PCG iteration limit above
// the tolerance, counted over every evaluation that reached them.
struct MultiPCGSLQSolveCounts {
    long long probe_solves = 0;
    long long unconverged = 0;
};

// Runs the line search for STEP_LINE_SEARCH and the dogleg driver otherwise
// from `start`, over the PCG-SLQ evaluation of `kernels` (the probe count the
// drivers pass on is the least number of probes of a likelihood-only call).
// A failed start-of-iteration evaluation ends the loop; trials may fall short
// of the start by the stochastic slack. `counts`, when given, accumulates the
// unconverged probe solves. `memo`, when given, carries the probes'
// log-determinants from one evaluation to the next at the same point (see
// SLQLogDetMemo); the caller may pass it on to a later evaluation of the fit.
template <typename KernelMatrix>
MultiREMLFitState run_multi_reml_pcg_slq_from_start(const std::vector<KernelMatrix>& kernels,
                                                    const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                    const Eigen::VectorXd& start, const std::string& label,
                                                    MultiREMLDriverSettings settings, const MultiPCGSLQSettings& pcg,
                                                    StepMethod step_method, MultiPCGSLQSolveCounts* counts = nullptr,
                                                    SLQLogDetMemo* memo = nullptr);

// Kernel diagnostics and OLS-residual HE start values on the kernels as
// given, the step rule on the evaluation kernels (single-precision copies of
// double kernels when precision is float32), the iteration table, standard
// errors at the final estimate from an evaluation with at least 20 probes,
// and boundary flags, all logged. Method label "REML-PCG-SLQ-LineSearch"
// (step rule 1) or "REML-PCG-SLQ-Dogleg" (any other). Throws
// std::runtime_error on invalid input and NumericalFailure when no evaluation
// of the likelihood succeeded.
template <typename KernelMatrix>
MultiComponentREMLResult estimateVarianceByREML_PCG_SLQ(const std::vector<KernelMatrix>& kernels,
                                                        const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                        const std::vector<std::string>& names, Logger& logger,
                                                        int max_iter, int probes, int lanczos_steps, int pcg_maxit,
                                                        double pcg_tol, SLQProbeDist probe_dist, std::uint64_t seed,
                                                        StepMethod step_method, ComputePrecision precision);

}  // namespace quennix
