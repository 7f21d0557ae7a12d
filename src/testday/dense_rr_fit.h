#pragma once
// The dense exact REML fit of the random-regression test-day model: the
// shared test-day loop on exact evaluations, scores and AI matrices, then one
// exact evaluation at the returned theta and the result's warnings.
#include <Eigen/Dense>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "testday/dense_rr_evaluation.h"
#include "testday/rr_fit_loop.h"
#include "testday/test_day_data.h"

namespace quennix {

// The record every test-day fit returns.
struct TestDayRRDenseFit {
    bool ok = false;  // the final evaluation succeeded
    bool converged = false;
    bool practical_plateau = false;
    int iterations = 0;
    int order = 0;  // Legendre order k = b - 1
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::VectorXd theta;
    TestDayRRDenseEval eval;  // the final evaluation at theta
    std::vector<TestDayRRIterRecord> trace;
    std::vector<std::string> warnings;
    std::string convergence_reason;
};

// From initial_rr_theta; the dogleg or the line-search loop by `rule`.
TestDayRRDenseFit fit_test_day_rr_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr, int max_iter,
                                        std::ostream& log, RRStepRule rule = RRStepRule::Dogleg);

// The trust-region fit from theta0 (also the exact polish of the stochastic fit,
// with its own budget, iteration offset and the prefix "exact_").
TestDayRRDenseFit fit_test_day_rr_dense_from_theta(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                                                   const Eigen::VectorXd& theta0, int max_iter, std::ostream& log,
                                                   int iter_offset = 0, const std::string& reason_prefix = "");

// The same with the halving line search along the capped Newton direction.
TestDayRRDenseFit fit_test_day_rr_dense_linesearch_from_theta(const DenseTestDayRRData& data,
                                                              const RRRecordKinship& Kr,
                                                              const Eigen::VectorXd& theta0, int max_iter,
                                                              std::ostream& log, int iter_offset = 0,
                                                              const std::string& reason_prefix = "");

// The warnings on the estimates themselves, in this order: a near-singular Ka,
// a near-singular Kpe, each class residual near zero (at most 1e-5 var_y).
void append_rr_estimate_warnings(const DenseTestDayRRData& data, const TestDayRRDenseEval& e,
                                 std::vector<std::string>& warnings);

// Moves the loop's outcome and the final evaluation into a fit record and adds
// the warnings every engine's result carries (non-convergence, plateau stop,
// near-singular Ka or Kpe, near-zero class residuals, a jittered final V).
// `final_eval` not ok leaves the record not ok, without warnings.
// `not_converged` is the non-convergence warning's text (null: the dense one).
TestDayRRDenseFit finish_test_day_rr_fit(const DenseTestDayRRData& data, RRLoopResult loop,
                                         TestDayRRDenseEval final_eval, const char* not_converged = nullptr);

}  // namespace quennix
