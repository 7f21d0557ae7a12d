#pragma once
// A22 of the animals with records straight from a pedigree file: only the
// observed animals and all their ancestors (the closure) enter a Henderson
// A-inverse, whose observed columns are then solved exactly. Because the closure
// holds every ancestor, this equals the observed block of the inverse of the
// whole pedigree's A-inverse built by the same rules (no inbreeding).
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

class Logger;

// Row and column i belong to observed_ids[i]. maxit and tol are the PCG settings
// used when the closure is too large to factor. Throws std::runtime_error
// "Observed ID not found in pedigree: <ID>" for an observed ID (or an ancestor
// reached from one) without an entry, and the pedigree readers' own errors.
Eigen::MatrixXd build_observed_A22_from_pedigree_selective(const std::string& pedigree_path,
                                                          const std::vector<std::string>& observed_ids, int maxit,
                                                          double tol, Logger& log);

}  // namespace quennix
