#pragma once
// The dense single-trait REML methods of this build (direct, Cholesky, eigen,
// low-rank, PCG-SLQ). The driver and
// any other caller reach a method through this one table; each method takes
// the relationship matrix of the records in single or double precision and
// returns its full record by value.
#include <Eigen/Dense>

#include "core/run_log.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// The caller's settings a method may read (from --max-iter, --step-method,
// --lowrank-ratio, --lowrank-maxrank, --compute-precision and --hutch-score).
struct DenseRemlSettings {
    int max_iter = 30;
    StepMethod step_method = STEP_DEFAULT;
    double lowrank_ratio = 0.95;
    int lowrank_maxrank = 800;
    ComputePrecision precision = PRECISION_FLOAT32;
    // Random probes per evaluation of the methods that draw them (Cholesky's
    // Hutchinson traces, PCG-SLQ's probes); 0: each method's own default.
    int probes = 0;
};

// One call of a method: the run log, K (n x n, in the order of y), X (n x p), y.
template <typename KMatrix>
struct DenseRemlCall {
    Logger& log;
    const KMatrix& K;
    const Eigen::MatrixXd& X;
    const Eigen::VectorXd& y;
    const DenseRemlSettings& settings;
};

// True when this build contains `method`.
bool dense_reml_method_available(DenseRemlMethod method);

// Runs `method` on the trait standardised after the fixed effects and returns
// its record in the trait's units (its log shows those units too), so the
// estimates do not depend on the units of y. A method this build does not
// contain throws std::logic_error: callers ask dense_reml_method_available first.
DenseSingleVarianceRecord run_dense_reml_method(DenseRemlMethod method, const DenseRemlCall<Eigen::MatrixXf>& call);
DenseSingleVarianceRecord run_dense_reml_method(DenseRemlMethod method, const DenseRemlCall<Eigen::MatrixXd>& call);

}  // namespace quennix
