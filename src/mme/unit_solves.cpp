#include "mme/unit_solves.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/run_log.h"

namespace quennix {

bool solve_unit_col(CSolver& solver, int n, int i, Eigen::VectorXd& x) {
    if (i < 0 || i >= n) return false;
    Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
    e(i) = 1.0;
    return solver.solve(e, x);
}

bool solve_unit_block(CSolver& solver, int n, int start, int count, Eigen::MatrixXd& X) {
    if (start < 0 || count < 0 || static_cast<std::int64_t>(start) + count > n) return false;
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, count);
    for (int k = 0; k < count; ++k) E(start + k, k) = 1.0;
    return solver.solve(E, X);
}

bool solve_selected_unit_columns(CSolver& solver, int n, const std::vector<int>& columns, Eigen::MatrixXd& X) {
    for (int c : columns)
        if (c < 0 || c >= n) return false;
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(n, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) E(columns[k], static_cast<Eigen::Index>(k)) = 1.0;
    return solver.solve(E, X);
}

ReliabilityStats computeMMEUnivariateReliability(CSolver& solver, int start, int count, double sigma2, Logger& log) {
    ReliabilityStats stats;
    if (!(sigma2 > 0.0) || count <= 0 || start < 0) return stats;
    log << "🔎 Computing EBV PEV/Reliability from MME inverse diagonal...\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd pev = Eigen::VectorXd::Constant(count, nan);
    Eigen::VectorXd rel = Eigen::VectorXd::Constant(count, nan);
    const int rows = start + count;
    std::int64_t not_positive = 0;
    Eigen::MatrixXd X;
    for (int j = 0; j < count; j += RELIABILITY_BLOCK) {
        const int b = std::min(RELIABILITY_BLOCK, count - j);
        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(rows, b);
        for (int k = 0; k < b; ++k) E(start + j + k, k) = 1.0;
        if (!solver.solve(E, X)) {
            log << "   ⚠️  Reliability skipped: failed to solve MME inverse block.\n";
            return ReliabilityStats{};
        }
        for (int k = 0; k < b; ++k) {
            const double u = X(start + j + k, k);
            if (!(u > 0.0) || !std::isfinite(u)) {
                ++not_positive;  // PEV and reliability stay NaN
                continue;
            }
            pev(j + k) = u;
            rel(j + k) = reliability_from_pev(u, sigma2);
        }
    }
    if (not_positive > 0)
        log << "   ⚠️  " << not_positive
            << " EBV records have a non-positive or non-finite diagonal of the MME inverse; their PEV and "
               "reliability are reported as NaN.\n";
    log << "   ✓ Reliability calculated for " << count << " EBV records.\n";
    stats.valid = true;
    stats.pev = std::move(pev);
    stats.reliability = std::move(rel);
    return stats;
}

}  // namespace quennix
