#pragma once
// The spectrum of the low-rank REML method (--var-method 4): a rank k chosen
// so that the k leading eigenvalues of K explain a target share of its trace,
// extracted by the randomized eigendecomposition, with the residual
// per-dimension eigenvalue r that stands in for the rest of the spectrum.
// The rank is extrapolated from a pilot of at most 300 eigenpairs, so K is
// sketched twice (three times when a shortfall makes it re-extract).
#include <Eigen/Dense>

#include <cstdint>

#include "core/run_log.h"
#include "numerics/randomized_eigen.h"

namespace quennix {

// The raw rank before clamping, from the pilot's explained share.
struct LowRankRawRankPlan {
    bool pilot_meets_target = false;
    double factor = 0.0;        // target / pilot ratio (pilot short of target only)
    std::int64_t estimate = 0;  // ceil(k0 * factor)
    double gap = 0.0;           // target - pilot ratio
    int margin = 0;             // 200, 500 or 800 by the gap
    std::int64_t extra = 0;     // added for a pilot ratio below 0.8, 0 when none
    std::int64_t raw = 0;
};

LowRankRawRankPlan plan_lowrank_raw_rank(double pilot_ratio, double target_ratio, int k0, int max_rank);

struct LowRankSpectrum {
    int k = 0;
    Eigen::MatrixXd U;       // n x k, orthonormal columns
    Eigen::VectorXd lambda;  // k leading eigenvalues, descending, negatives set to 0
    double r = 0.0;          // residual per-dimension eigenvalue, 0 when k = n
    double explained_percent = 0.0;
};

// Trace check, pilot, rank choice, extraction and the configuration report,
// all logged; every sketch of K starts afresh from `sketch_seed`. Needs
// p <= min(max_rank, n) (checked by the method). Throws std::runtime_error
// "kinship trace <= 0, invalid GRM" for a trace that is not a positive finite
// number.
template <typename KernelMatrix>
LowRankSpectrum build_lowrank_spectrum(Logger& log, const KernelMatrix& K, int p, double target_ratio,
                                       int max_rank, std::uint64_t sketch_seed = RANDOMIZED_EIG_SEED);

}  // namespace quennix
