#pragma once
// The variance report of the repeatability, maternal-environment and
// maternal-genetic models: a result block in the run log, prefix +
// ".variance_components.txt" and the iteration trace prefix +
// ".iteration.csv", written as one set (both complete, or neither). The dense
// runs and the sparse routes of these models share the layout, so the writers
// read only the fit record and the caller's input summary.
//
// Components in model order, residual last: Genetic, PermanentEnv (or
// MaternalEnv, MaternalGenetic), Residual; the maternal-genetic model with four
// or more variances has the direct-maternal covariance third and the residual
// fourth. Throws std::runtime_error for a result with fewer than three
// variances and when a file cannot be written (naming the path; nothing is then
// left half written), NumericalFailure for an estimate that is not finite.
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

using InputSummary = std::vector<std::pair<std::string, std::string>>;

// The title is the test-day one when the summary's "Analysis" value contains
// "test-day" in any case.
void writeRepeatabilityResults(const MultiComponentREMLResult& result, const std::string& prefix,
                               const InputSummary& input_summary, Logger& logger);
void writeMaternalEnvResults(const MultiComponentREMLResult& result, const std::string& prefix,
                             const InputSummary& input_summary, Logger& logger);
void writeMaternalGeneticResults(const MultiComponentREMLResult& result, const std::string& prefix,
                                 const InputSummary& input_summary, Logger& logger);

// The maternal-genetic body (iterations, likelihood, variance and ratio
// tables, notes, total) as both copies of the report carry it.
void writeMaternalGeneticBody(std::ostream& out, const MultiComponentREMLResult& result);
void writeMaternalGeneticBody(Logger& logger, const MultiComponentREMLResult& result);

// prefix + ".variance_components.txt".
std::string model_result_path(const std::string& prefix);

}  // namespace quennix
