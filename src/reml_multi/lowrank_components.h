#pragma once
// Low-rank factors of the kernels of a multi-component model: each kernel
// K_k ~ U_k Lambda_k U_k' + rho_k I, its leading eigenpairs (randomized
// eigendecomposition) up to a target share of its trace under a total rank
// budget, the trace the kept eigenvalues miss spread evenly over the omitted
// directions as rho_k. Built once per fit; every low-rank evaluation reads them.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

#include "numerics/randomized_eigen.h"

namespace quennix {

class Logger;

struct MultiLowRankComponent {
    Eigen::MatrixXd U;            // n x r leading eigenvectors, eigenvalues decreasing
    Eigen::VectorXd lambda;       // r eigenvalues, non-increasing, >= 0
    double resid_per_dim = 0.0;   // max(trace - sum lambda, 0) / (n - r) when r < n, else 0
    double explained = 1.0;       // sum lambda / trace when trace > 1e-12, else 1
    double trace = 0.0;           // max(0, sum of the diagonal)
    int rank = 0;                 // r
};

// The total rank cap min(n K, maxrank) (a 64-bit product; below 2 it is 1)
// shared out: kernel i gets max(1, cap div K), one more for i < cap mod K.
struct MultiLowRankBudget {
    std::int64_t total = 1;
    std::vector<int> caps;  // one per kernel
};
MultiLowRankBudget multi_lowrank_rank_budget(std::int64_t n, int K, std::int64_t maxrank);

// One component per kernel (double, n x n, n from the first): the cap's
// leading eigenpairs (oversampling min(n - cap, 20), none when the cap reaches
// n), negative eigenvalues set to 0, kept up to the first rank whose
// eigenvalues reach `ratio` of the trace but at least min(cap, X's column
// count). Every kernel's sketch starts afresh from `sketch_seed`. Logs a
// summary row per kernel and a warning for a kernel that reaches its cap
// before the ratio. Errors of the eigensolver propagate.
std::vector<MultiLowRankComponent> build_multi_lowrank_components(const std::vector<Eigen::MatrixXd>& kernels,
                                                                  const std::vector<std::string>& names,
                                                                  const Eigen::MatrixXd& X, double ratio,
                                                                  int maxrank, Logger& logger,
                                                                  std::uint64_t sketch_seed = RANDOMIZED_EIG_SEED);

}  // namespace quennix
