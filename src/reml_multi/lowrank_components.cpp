/*
 * Splits one rank budget over the kernels, then reduces each kernel to its leading eigenpairs plus
 * one number for the trace they miss. The kernel's share of the budget bounds the eigensolver, the
 * target ratio then picks how many of the returned pairs stay, and the design's column count can
 * raise that number again. Kernels are handled one after another, each adding its row to the log
 * table as it finishes.
 */
#include "reml_multi/lowrank_components.h"

#include <algorithm>

#include "core/number_text.h"
#include "core/run_log.h"
#include "numerics/randomized_eigen.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

namespace {

constexpr int MAX_OVERSAMPLE = 20;
constexpr double TRACE_FLOOR = 1e-12;
// Keeps rounding in kept / trace from raising the warning when the target is just met.
constexpr double RATIO_SLACK = 1e-8;

}  // namespace

MultiLowRankBudget multi_lowrank_rank_budget(std::int64_t n, int K, std::int64_t maxrank) {
    MultiLowRankBudget budget;
    // This return comes before the divisions by K; with no kernels the caps stay empty and total
    // stays 1.
    if (K < 1) return budget;
    std::int64_t total = std::min(n * static_cast<std::int64_t>(K), maxrank);
    if (total < 2) total = 1;
    budget.total = total;
    const std::int64_t base = std::max<std::int64_t>(1, total / K);
    // With K = 3 and total = 200, base is 66 and extra 2, so the caps are 67, 67 and 66.
    const std::int64_t extra = total % K;
    for (int i = 0; i < K; ++i) {
        // A cap never exceeds the budget, which a 32-bit maxrank bounds.
        budget.caps.push_back(static_cast<int>(base + (i < extra ? 1 : 0)));
    }
    return budget;
}

std::vector<MultiLowRankComponent> build_multi_lowrank_components(const std::vector<Eigen::MatrixXd>& kernels,
                                                                  const std::vector<std::string>& names,
                                                                  const Eigen::MatrixXd& X, double ratio,
                                                                  int maxrank, Logger& logger,
                                                                  std::uint64_t sketch_seed) {
    const int K = static_cast<int>(kernels.size());
    const std::int64_t n = kernels.empty() ? 0 : kernels.front().rows();
    const std::int64_t p = X.cols();
    const MultiLowRankBudget budget = multi_lowrank_rank_budget(n, K, maxrank);

    logger << "\n🔻 Building multi-component low-rank kernel approximations\n";
    logger << "   Target explained ratio: " << detail::fixed_text(ratio * 100.0, 2) << "%\n";
    logger << "   Total rank cap: " << std::to_string(budget.total) << "\n";
    logger << right_aligned("Component", 16) << right_aligned("rank", 10) << right_aligned("explained", 14)
           << right_aligned("resid_per_dim", 16) << "\n"
           << std::string(56, '-') << "\n";

    std::vector<MultiLowRankComponent> components;
    components.reserve(kernels.size());
    for (int i = 0; i < K; ++i) {
        const Eigen::MatrixXd& Kk = kernels[static_cast<std::size_t>(i)];
        const std::string name = multi_reml_component_name(names, i);
        const double trace = std::max(0.0, Kk.diagonal().sum());
        int cap = budget.caps[static_cast<std::size_t>(i)];
        int oversample = 0;
        if (cap >= n) {
            cap = static_cast<int>(n < 2 ? 1 : n);
        } else {
            // Cap plus oversample stays within n: with cap = 40, n = 50 gives 10 and n = 1000
            // gives 20.
            oversample = static_cast<int>(std::min<std::int64_t>(n - cap, MAX_OVERSAMPLE));
        }
        Eigen::MatrixXd U;
        Eigen::VectorXd lambda;
        randomized_eig_basic(Kk, cap, oversample, RANDOMIZED_EIG_POWER_ITERS, U, lambda, sketch_seed);
        // A negative value would make the running sum below fall again, so the first rank to reach
        // the ratio would no longer be a lasting one.
        lambda = lambda.cwiseMax(0.0);

        // Stays at the cap when the ratio is never reached or the trace is too small to divide by.
        int by_ratio = cap;
        if (trace > TRACE_FLOOR && lambda.size() > 0) {
            double running = 0.0;
            for (Eigen::Index j = 0; j < lambda.size(); ++j) {
                running += lambda[j];
                // With trace 10, eigenvalues 6, 3, 0.5 and ratio 0.85, the shares run 0.6, 0.9, so
                // two pairs are enough.
                if (running * (1.0 / trace) >= ratio) {
                    by_ratio = std::min(static_cast<int>(j + 1), cap);
                    break;
                }
            }
        }
        // With by_ratio = 2, cap = 67 and p = 5, five pairs are kept; lambda.size() bounds this
        // last, since leftCols and head cannot take more than the solver returned.
        const int r = static_cast<int>(std::min<Eigen::Index>(
            std::max<std::int64_t>(by_ratio, std::min<std::int64_t>(cap, p)), lambda.size()));

        MultiLowRankComponent c;
        c.U = U.leftCols(r);
        c.lambda = lambda.head(r);
        const double kept = c.lambda.sum();
        c.explained = trace > TRACE_FLOOR ? kept / trace : 1.0;
        // Trace 10, kept 9, n = 100 and r = 2 give 1 / 98, about 0.0102. The clamp matters because
        // eigenvalues raised to 0 above can push the kept sum past the trace.
        c.resid_per_dim = r < n ? std::max(trace - kept, 0.0) / static_cast<double>(n - r) : 0.0;
        c.trace = trace;
        c.rank = r;

        logger << right_aligned(name, 16) << right_aligned(std::to_string(r), 10)
               << right_aligned(detail::fixed_text(c.explained * 100.0, 2), 13) << "%"
               << right_aligned(detail::fixed_text(c.resid_per_dim, 6), 16) << "\n";
        if (ratio > c.explained + RATIO_SLACK)
            logger << "⚠️  " << name << " low-rank approximation reached rank cap before target ratio; "
                   << "increase --lowrank-maxrank for higher accuracy.\n";
        components.push_back(std::move(c));
    }
    logger << "\n";
    return components;
}

}  // namespace quennix
