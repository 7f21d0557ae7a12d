#pragma once
// The result file of a dense single-trait REML run: the output prefix plus
// ".variance_components.txt", written from the fit's record.
#include <string>
#include <utility>
#include <vector>

#include "report/boundary.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// (engine, step) names of a dense method and step rule: the
// direct, Cholesky and PCG-SLQ methods call their default step "line-search",
// the eigen and low-rank methods "default-ai". Any other method gives
// "dense single-trait REML" and an empty step.
std::pair<std::string, std::string> denseSingleMethodBreakdown(DenseRemlMethod var_method, StepMethod step_method);

// Writes <prefix>.variance_components.txt: the standard head (the heritability
// findings of `boundary` as its warnings, the convergence of `fit`), the method
// lines, then the variance table and h2 with its SE when `fit` is valid, or
// only its h2 when it is not. The file appears complete or not at all; a file
// that cannot be opened or written throws std::runtime_error naming the path.
void writeSingleTraitSummaryResult(const std::string& prefix, const std::string& engine, const std::string& step,
                                   const DenseSingleVarianceRecord& fit, const BoundaryDiagnostic& boundary,
                                   const std::vector<std::pair<std::string, std::string>>& input_summary);

}  // namespace quennix
