#pragma once
// The phenotype table of the dense models: the response, the fixed-effect designs
// and the IDs of the records that match the relationship matrix.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/run_log.h"

namespace quennix {

// y (n x 1), the dummy design (a column for every factor level), the full-rank
// design (first level of each factor dropped), the record IDs in file order, and
// the column names of the dummy and the full-rank design.
using DensePhenotype = std::tuple<Eigen::MatrixXd, Eigen::MatrixXd, Eigen::MatrixXd, std::vector<std::string>,
                                  std::vector<std::string>, std::vector<std::string>>;

// Reads a TAB-separated phenotype table (ID in column 0; columns 0-based) and keeps
// the records whose ID is among `kinship_ids` and whose trait and covariates are
// present and valid. With `allow_repeats` every complete record of an ID is kept
// (repeatability), otherwise only the first. Factor levels are coded in order of
// first appearance among the kept records. Skip summaries go to console.out,
// warnings to console.err; an unreadable file, a column past the end of the
// first line or no kept record throws FatalInputError. With `kept_lines`, the
// 1-based line number of every kept record is stored there, in record order, so
// a second reader can take further cells from exactly those lines.
DensePhenotype readPhenotype(const std::string& path, int trait_col, const std::vector<int>& factor_cols,
                             const std::vector<int>& qcovar_cols,
                             const std::unordered_set<std::string>& kinship_ids, bool allow_repeats,
                             const ConsoleStreams& console, std::vector<std::uint64_t>* kept_lines = nullptr);

}  // namespace quennix
