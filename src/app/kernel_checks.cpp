/*
 * Passes a relationship matrix, its file path and its row IDs to the shared covariance check, in
 * float or in double. The two overloads differ only in the matrix type. The template puts the
 * warning about closeness to the identity after that check, so a matrix that is refused never
 * reaches the warning.
 */
#include "app/kernel_checks.h"

#include "genotype/kinship_multi.h"
#include "numerics/covariance_kernel.h"
#include "reml_multi/kernel_diagnostics.h"

namespace quennix {

namespace {

// Only the thread count comes from the run; the other settings keep the values the struct starts
// with.
CovarianceKernelSettings covariance_kernel_settings(const RunOptions& o) {
    CovarianceKernelSettings settings;
    settings.threads = o.threads;
    return settings;
}

}  // namespace

void require_relationship_kernel(const RunOptions& options, const Eigen::MatrixXf& K, const std::string& path,
                                 const std::vector<std::string>& ids) {
    require_covariance_kernel(K, path, ids, covariance_kernel_settings(options));
}
void require_relationship_kernel(const RunOptions& options, const Eigen::MatrixXd& K, const std::string& path,
                                 const std::vector<std::string>& ids) {
    require_covariance_kernel(K, path, ids, covariance_kernel_settings(options));
}

template <typename KMatrix>
void check_single_relationship_kernel(const RunOptions& options, Logger& log, const KMatrix& K,
                                      const std::string& path, const std::vector<std::string>& ids) {
    require_relationship_kernel(options, K, path, ids);
    warn_if_confounded_with_identity(K, default_component_name_from_kinship_path(path), log);
}

// The template body lives in this source file, so each matrix type that callers use needs an
// instantiation here. A call with another type would compile against the header and then fail to
// link.
template void check_single_relationship_kernel<Eigen::MatrixXf>(const RunOptions&, Logger&, const Eigen::MatrixXf&,
                                                                 const std::string&, const std::vector<std::string>&);
template void check_single_relationship_kernel<Eigen::MatrixXd>(const RunOptions&, Logger&, const Eigen::MatrixXd&,
                                                                 const std::string&, const std::vector<std::string>&);

}  // namespace quennix
