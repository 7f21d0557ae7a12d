#pragma once
// The relationship matrices a run fits, checked before any fit: a matrix that
// cannot be a covariance matrix is refused naming its file, and one so close to
// the identity that its variance is confounded with the residual's is warned
// about.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "app/modes.h"

namespace quennix {

// Throws std::runtime_error (status 1) for a matrix that is not a covariance
// matrix; `ids` name its rows. The entry scan runs on the run's --threads.
void require_relationship_kernel(const RunOptions& options, const Eigen::MatrixXf& K, const std::string& path,
                                 const std::vector<std::string>& ids);
void require_relationship_kernel(const RunOptions& options, const Eigen::MatrixXd& K, const std::string& path,
                                 const std::vector<std::string>& ids);

// The check above and, for the routes with one kernel, the warning when it is
// within the confounding threshold of the identity.
template <typename KMatrix>
void check_single_relationship_kernel(const RunOptions& options, Logger& log, const KMatrix& K,
                                      const std::string& path, const std::vector<std::string>& ids);

}  // namespace quennix
