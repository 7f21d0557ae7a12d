#pragma once
// The REML fit of the random-regression test-day model on the sparse
// mixed-model equations: the shared test-day trust-region loop on sparse
// evaluations, scores and AI matrices (Hutchinson or finite differences), a
// diagonal fallback after which the iterations go on, one retry of a failed
// score with larger PCG budgets, then a sparse evaluation at the returned theta.
#include <Eigen/Dense>

#include "core/run_log.h"
#include "mme/c_solver.h"
#include "mme/mme_enums.h"
#include "mme/sparse_inverse_solver.h"
#include "testday/dense_rr_fit.h"
#include "testday/sparse_rr_model.h"

namespace quennix {

// The text of the first warning of a sparse fit that did not converge.
extern const char* const SPARSE_RR_NOT_CONVERGED;

// `trace_mode` is already resolved (resolve_sparse_rr_score_mode); the solvers'
// PCG budgets raised by a retry stay raised. Writes only the retry warning and
// the solver diagnostics to `log`. The returned eval holds ok, logL, Ka, Kpe,
// the residual variances (by class and by record), their mean and Py.
TestDayRRDenseFit fit_test_day_rr_sparse(const DenseTestDayRRData& data, const SparseTestDayRRData& sdata,
                                         const SpMat& Ainv, SparseInverseSolver& ainv_solver, TraceMode trace_mode,
                                         int max_iter, int hutch_floor, CSolver& csolver, Logger& log);

}  // namespace quennix
