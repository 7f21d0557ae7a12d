#pragma once
// The breeding-value files of the repeatability and maternal models (prefix +
// ".ebv"): one row per animal with the genetic value and the second effect
// (permanent environment, maternal environment, maternal genetic), with SE, PEV
// and reliability beside each when a valid reliability record of the right
// length is given; the repeatability file adds the per-animal total. The header
// words are fixed and do not follow --component-names. Dense runs and sparse
// routes share these writers.
//
// Throws std::runtime_error when the result has fewer than two components,
// when the IDs and the vectors differ in length, and when the file cannot be
// written (naming the path; a file that fails is never left behind).
#include <string>
#include <vector>

#include "report/reliability_stats.h"
#include "reml_multi/multi_component_ebv.h"

namespace quennix {

class Logger;
class OutputSet;

void writeRepeatabilityEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                           const std::string& prefix, Logger& logger,
                           const RepeatabilityReliabilityStats* reliability = nullptr);
void writeMaternalEnvEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                         const std::string& prefix, Logger& logger,
                         const RepeatabilityReliabilityStats* reliability = nullptr);
void writeMaternalGeneticEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                             const std::string& prefix, Logger& logger,
                             const RepeatabilityReliabilityStats* reliability = nullptr);

// The same file added to a caller's set, which commits it with the run's other
// results; returns the log lines to write once the set is committed.
std::string writeRepeatabilityEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                                  const std::string& prefix, const RepeatabilityReliabilityStats* reliability,
                                  OutputSet& files);
std::string writeMaternalEnvEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                                const std::string& prefix, const RepeatabilityReliabilityStats* reliability,
                                OutputSet& files);
std::string writeMaternalGeneticEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                                    const std::string& prefix, const RepeatabilityReliabilityStats* reliability,
                                    OutputSet& files);

// prefix + ".ebv".
std::string model_ebv_path(const std::string& prefix);

}  // namespace quennix
