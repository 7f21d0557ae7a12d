#pragma once
// The prediction branch of the dense random-regression test-day run
// (--predict, with --reliability): coefficients of every kinship animal, their
// PEV and reliabilities, the coefficient, curve and 305-day files, and the
// fixed-effect table and ANOVA.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "app/modes.h"
#include "testday/dense_rr_fit.h"
#include "testday/test_day_data.h"

namespace quennix {

// The five files the branch writes, in order.
std::vector<std::string> test_day_rr_prediction_paths(const std::string& prefix);

// A failed prediction or fixed-effect computation only warns; the files that
// are written go out as one set, and one that cannot be written is an error
// naming its path.
void run_test_day_rr_prediction(const RunOptions& options, const Eigen::MatrixXd& K,
                                const std::vector<std::string>& ids, const DenseTestDayRRData& data,
                                const TestDayRRDenseFit& fit, Logger& log);

}  // namespace quennix
