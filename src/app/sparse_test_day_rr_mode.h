#pragma once
// The random-regression test-day run on the sparse mixed-model equations
// (--reml --MME --test-day --rr-order) on an A-inverse or H-inverse: after the
// set-up every sparse model shares, the test-day records against the inverse's
// IDs, the sparse fit and its result file and iteration trace, and with
// --predict the BLUP, its coefficient, curve and 305-day files (with PEVs and
// reliabilities under --reliability) and the fixed-effect table and ANOVA.
#include <string>
#include <vector>

#include "app/options.h"
#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "mme/sparse_inverse_solver.h"
#include "mme/sparse_products.h"
#include "testday/dense_rr_fit.h"
#include "testday/sparse_rr_model.h"
#include "testday/test_day_data.h"

namespace quennix {

// The options take this route.
bool sparse_test_day_rr_requested(const RunOptions& o);

// Before anything is read: outputs that would replace an input.
void refuse_sparse_test_day_rr_early(const RunOptions& o);

// After the shared set-up (the inverse read, possibly rescaled, and its solver
// prepared): the route proper. Returns the exit status.
// With --predict, after the fit and its result file: the BLUP at the fit's
// final covariances, the coefficient PEVs and reliabilities with
// --reliability, and the five prediction files as one set. A BLUP that cannot
// be solved throws NumericalFailure "Random-regression BLUP solve failed."
// (status 2) before any prediction file is written; the files written before
// stay.
void predict_sparse_test_day_rr(const RunOptions& o, Logger& log, const SpMat& Ainv,
                                const std::vector<std::string>& ids, const DenseTestDayRRData& data,
                                const SparseTestDayRRData& sdata, const TestDayRRDenseFit& fit, CSolver& csolver);

int run_sparse_test_day_rr(const RunOptions& o, Logger& log, const SpMat& Ainv, const std::vector<std::string>& ids,
                           SparseInverseSolver& Asolver, const MMESolverSettings& settings);

}  // namespace quennix
