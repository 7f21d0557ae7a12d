#pragma once
// A22 of the animals with records straight from a pedigree file: A = T D T' is
// applied to the observed animals' unit columns over them and their ancestors
// (Colleau's product, as for the genotyped block of single-step), with D by
// Henderson's rules without inbreeding. This equals the observed block of the
// inverse of the whole pedigree's A-inverse built by the same rules.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

class Logger;

// Row and column i belong to observed_ids[i] (an ID may repeat). Throws
// std::runtime_error "Observed ID not found in pedigree: <ID>" for an observed ID
// without an entry, and the pedigree readers' own errors.
Eigen::MatrixXd build_observed_A22_from_pedigree_selective(const std::string& pedigree_path,
                                                          const std::vector<std::string>& observed_ids, Logger& log);

}  // namespace quennix
