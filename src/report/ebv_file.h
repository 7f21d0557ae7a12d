#pragma once
// The breeding-value file of the single-trait models: one row per individual of the
// relationship matrix, with SE, PEV and reliability beside each value when known.
#include <Eigen/Dense>
#include <ostream>
#include <string>
#include <vector>

#include "report/reliability_stats.h"

namespace quennix {

class OutputSet;

// Writes "Sample_ID\tRan_Effects" rows from column 0 of `ebv`, adding
// "\tSE\tPEV\tReliability" when `stats` is given, valid, and holds one PEV and one
// reliability per row. Throws std::runtime_error, before creating the file, when the
// ID count differs from the rows of `ebv`, and when the file cannot be opened or
// fully written (the message names the path).
// The same table written to `out` under the head labels `id_label` and
// `value_label`, for writers that put it into an output set of their own.
void write_ebv_table(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& ebv,
                     const std::vector<std::string>& ids, const ReliabilityStats* stats, const std::string& id_label,
                     const std::string& value_label);

void writeRanEffToFile(const Eigen::Ref<const Eigen::MatrixXd>& ebv, const std::vector<std::string>& ids,
                       const std::string& path, const ReliabilityStats* stats = nullptr);
// The same file added to a caller's set, which commits it with the run's other results.
void writeRanEffToFile(const Eigen::Ref<const Eigen::MatrixXd>& ebv, const std::vector<std::string>& ids,
                       const std::string& path, const ReliabilityStats* stats, OutputSet& files);

}  // namespace quennix
