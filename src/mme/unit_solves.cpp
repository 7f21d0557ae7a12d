#include "mme/unit_solves.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/run_log.h"
#include "numerics/selected_inverse.h"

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

namespace {

// Entry k of pev and rel from u, the diagonal entry of C^-1 of that animal; false
// (both left NaN) when u is not a finite positive number.
bool set_pev_and_reliability(double u, double sigma2, Eigen::Index k, Eigen::VectorXd& pev, Eigen::VectorXd& rel) {
    if (!(u > 0.0) || !std::isfinite(u)) return false;
    pev(k) = u;
    rel(k) = reliability_from_pev(u, sigma2);
    return true;
}

// The diagonal of C^-1 of every animal from one selected inversion of the
// factor, at about the cost of the factorisation; false when the factor is not
// there or C is not start + count rows.
bool univariate_pev_from_selected_inverse(const CSolver& solver, int start, int count, double sigma2,
                                          Eigen::VectorXd& pev, Eigen::VectorXd& rel, std::int64_t& not_positive) {
    SelectedInverse Z;
    if (!solver.ok || !solver.cholesky.selected_inverse(omp_get_max_threads(), &Z) ||
        Z.size() != static_cast<std::int64_t>(start) + count)
        return false;
    const Eigen::VectorXd d = Z.diagonal();
    for (int k = 0; k < count; ++k)
        if (!set_pev_and_reliability(d(start + k), sigma2, k, pev, rel)) ++not_positive;
    return true;
}

// The same diagonal by block solves with 64 unit columns at a time.
bool univariate_pev_from_unit_solves(CSolver& solver, int start, int count, double sigma2, Eigen::VectorXd& pev,
                                     Eigen::VectorXd& rel, std::int64_t& not_positive) {
    const int rows = start + count;
    Eigen::MatrixXd X;
    for (int j = 0; j < count; j += RELIABILITY_BLOCK) {
        const int b = std::min(RELIABILITY_BLOCK, count - j);
        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(rows, b);
        for (int k = 0; k < b; ++k) E(start + j + k, k) = 1.0;
        if (!solver.solve(E, X)) return false;
        for (int k = 0; k < b; ++k)
            if (!set_pev_and_reliability(X(start + j + k, k), sigma2, j + k, pev, rel)) ++not_positive;
    }
    return true;
}

}  // namespace

ReliabilityStats computeMMEUnivariateReliability(CSolver& solver, int start, int count, double sigma2, Logger& log) {
    ReliabilityStats stats;
    if (!(sigma2 > 0.0) || count <= 0 || start < 0) return stats;
    log << "🔎 Computing EBV PEV/Reliability from MME inverse diagonal...\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd pev = Eigen::VectorXd::Constant(count, nan);
    Eigen::VectorXd rel = Eigen::VectorXd::Constant(count, nan);
    std::int64_t not_positive = 0;
    bool solved = false;
    if (solver.backend == MME_BACKEND_LDLT) {
        log << "   Route: selected inverse of the sparse Cholesky factor (all animals at once).\n";
        solved = univariate_pev_from_selected_inverse(solver, start, count, sigma2, pev, rel, not_positive);
    } else {
        log << "   Route: unit-column solves, " << RELIABILITY_BLOCK << " animals per block.\n";
        solved = univariate_pev_from_unit_solves(solver, start, count, sigma2, pev, rel, not_positive);
    }
    if (!solved) {
        log << (solver.backend == MME_BACKEND_LDLT
                    ? "   ⚠️  Reliability skipped: no selected inverse of the MME coefficient matrix.\n"
                    : "   ⚠️  Reliability skipped: failed to solve MME inverse block.\n");
        return ReliabilityStats{};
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
