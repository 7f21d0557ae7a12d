#pragma once
// Whether a relationship matrix can be a covariance matrix: finite entries, a
// positive diagonal and no eigenvalue below -tolerance times the largest. The
// extreme eigenvalues come from a short Lanczos run (one kernel product per
// step), so the check costs a few passes over K, not a factorisation.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

struct CovarianceKernelSettings {
    double negative_tolerance = 1e-6;  // the most negative eigenvalue allowed, relative to the largest
    int lanczos_steps = 40;
    std::uint64_t seed = 20261218ULL;  // start vector of the Lanczos run
    int threads = 1;                   // OpenMP threads of the entry scan
};

// Ritz values at the two ends of the spectrum: lowest >= the true smallest
// eigenvalue and highest <= the true largest, both exact once `steps` reaches n.
struct SpectrumEnds {
    double lowest = 0.0;
    double highest = 0.0;
};

// `steps` Lanczos steps on the symmetric K (only its lower triangle is read)
// from a fixed Rademacher start, with full reorthogonalisation; on an invariant
// subspace the run continues from a new start orthogonal to it. K must be
// square and finite.
SpectrumEnds lanczos_spectrum_ends(const Eigen::MatrixXf& K, int steps, std::uint64_t seed);
SpectrumEnds lanczos_spectrum_ends(const Eigen::MatrixXd& K, int steps, std::uint64_t seed);

// Throws std::runtime_error naming `name` (the file) and, where it helps, the
// row by `ids` (row numbers when ids is empty) when K holds a value that is not
// finite, a diagonal entry that is not positive, or an eigenvalue below
// -negative_tolerance times the largest (a 2 x 2 principal minor that shows one
// counts too, so a single huge entry is caught whatever Lanczos finds).
void require_covariance_kernel(const Eigen::MatrixXf& K, const std::string& name, const std::vector<std::string>& ids,
                               const CovarianceKernelSettings& settings);
void require_covariance_kernel(const Eigen::MatrixXd& K, const std::string& name, const std::vector<std::string>& ids,
                               const CovarianceKernelSettings& settings);

}  // namespace quennix
