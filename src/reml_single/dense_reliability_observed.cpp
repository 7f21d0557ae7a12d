#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "core/number_text.h"
#include "numerics/jitter.h"
#include "numerics/dense_cholesky.h"
#include "reml_single/dense_reliability.h"
#include "reml_single/detail/reliability_record.h"

namespace quennix {

namespace {

constexpr int MIN_BLOCK = 8;
constexpr int MAX_BLOCK = 2048;
// Jitters tried on K_obs + lambda I: none, then 1e-10 rising tenfold to 1e-4.
constexpr int JITTER_TRIES = 8;

double observed_as_double(float v) { return static_cast<double>(v); }
double observed_as_double(double v) { return v; }

// A = K_obs + lambda I factorised as L L' in place (lower triangle), with the
// jitter ladder; both triangles are built so each retry can restore A from the
// untouched upper one. The jitter used is returned through `jitter`.
template <typename KMatrix>
bool factorise_observed_system(const KMatrix& K, const std::vector<int>& idx, double lambda, Eigen::MatrixXd& A,
                               double& jitter) {
    const auto m = static_cast<Eigen::Index>(idx.size());
    A.resize(m, m);
    for (Eigen::Index s = 0; s < m; ++s) {
        const Eigen::Index col = idx[static_cast<std::size_t>(s)];
        for (Eigen::Index r = s; r < m; ++r) A(r, s) = A(s, r) = observed_as_double(K(idx[static_cast<std::size_t>(r)], col));
    }
    const Eigen::VectorXd diagonal = A.diagonal().array() + lambda;
    jitter = 0.0;
    for (int t = 0; t < JITTER_TRIES; ++t) {
        if (t > 0) {
            jitter = jitter == 0.0 ? 1e-10 : jitter * 10.0;
            for (Eigen::Index j = 0; j < m; ++j)
                for (Eigen::Index i = j + 1; i < m; ++i) A(i, j) = A(j, i);
        }
        A.diagonal() = diagonal.array() + jitter;
        if (cholesky_lower_in_place(A)) return true;
    }
    return false;
}

// F^-1 of F = X'A^-1 X with the two fixed ridges; false when both fail.
bool invert_fixed_effect_system(Eigen::MatrixXd F, Eigen::MatrixXd& Finv) {
    const Eigen::Index p = F.rows();
    F = 0.5 * (F + F.transpose()).eval();
    const auto ridge_of = [&F, p](double scale) {
        const double mean_abs = p > 0 ? F.diagonal().cwiseAbs().mean() : 0.0;
        return std::max(mean_abs, 1.0) * scale;
    };
    F.diagonal().array() += ridge_of(1e-10);
    Eigen::LDLT<Eigen::MatrixXd> factor(F);
    if (!ldlt_factor_ok(factor)) {
        F.diagonal().array() += ridge_of(1e-8);
        factor.compute(F);
        if (!ldlt_factor_ok(factor)) return false;
    }
    Finv = factor.solve(Eigen::MatrixXd::Identity(p, p));
    return true;
}

template <typename KMatrix>
ReliabilityStats observed_exact(const KMatrix& K, const std::vector<int>& idx, const Eigen::MatrixXd& X, double h2,
                                double sigma_e2, int block_size, Logger& log) {
    constexpr bool single = std::is_same<KMatrix, Eigen::MatrixXf>::value;
    const Eigen::Index n = K.rows();
    const auto m = static_cast<Eigen::Index>(idx.size());
    if (K.cols() != n || m != X.rows()) return {};
    if (!(h2 > 0.0 && h2 < 1.0) || !(sigma_e2 > 0.0) || !std::isfinite(sigma_e2)) return {};
    for (int o : idx)
        if (o < 0 || o >= n) return {};

    const int width = std::min(std::max(block_size, MIN_BLOCK), MAX_BLOCK);
    log << "🔎 Computing dense single-trait PEV/Reliability using observed-space exact blocks...\n";
    log << "   Method: observed-exact; factorization dimension is phenotyped records m=" << std::to_string(m)
        << " instead of all animals N=" << std::to_string(n) << ".\n";
    log << "   Block size: " << std::to_string(width) << "; source kernel precision: "
        << (single ? "float32" : "float64") << "; reliability algebra uses float64.\n";

    const double lambda = (1.0 - h2) / h2;
    const double sigma_a2 = sigma_e2 / lambda;
    Eigen::MatrixXd L;
    double jitter = 0.0;
    if (!factorise_observed_system(K, idx, lambda, L, jitter)) {
        log << "   ⚠️  Observed-space reliability skipped: factorization of K_obs + lambda I failed.\n";
        return {};
    }
    if (jitter > 0.0)
        log << "   Applied diagonal jitter to observed-space system: " << detail::scientific_text(jitter, 3) << "\n";

    // With A = L L': W = L^-1 X, so W'W = X'A^-1 X, and for a block Kb of the
    // records' relationships Y = L^-1 Kb gives Kb'A^-1 Kb = Y'Y and X'A^-1 Kb = W'Y.
    // Then diag(Kb'P Kb) = |Y_c|^2 - t_c' F^-1 t_c with t_c = (W'Y)_c: one triangular
    // solve per block instead of two full solves.
    Eigen::MatrixXd W = X;
    cholesky_forward_in_place(L, W);
    Eigen::MatrixXd Finv;
    if (!invert_fixed_effect_system(W.transpose() * W, Finv)) {
        log << "   ⚠️  Observed-space reliability skipped: fixed-effect correction factorization failed.\n";
        return {};
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd pev = Eigen::VectorXd::Constant(n, nan), reliability = Eigen::VectorXd::Constant(n, nan);
    Eigen::MatrixXd Y(m, width), T;
    for (Eigen::Index j0 = 0; j0 < n; j0 += width) {
        const Eigen::Index b = std::min<Eigen::Index>(width, n - j0);
        Y.resize(m, b);
        for (Eigen::Index c = 0; c < b; ++c)
            for (Eigen::Index r = 0; r < m; ++r) Y(r, c) = observed_as_double(K(idx[static_cast<std::size_t>(r)], j0 + c));
        cholesky_forward_in_place(L, Y);
        T.noalias() = W.transpose() * Y;
        const Eigen::MatrixXd FinvT = Finv * T;
        for (Eigen::Index c = 0; c < b; ++c) {
            const Eigen::Index j = j0 + c;
            const double kjj = observed_as_double(K(j, j));
            const double qc = Y.col(c).squaredNorm() - T.col(c).dot(FinvT.col(c));
            const double d = kjj > 0.0 ? kjj : 0.0;
            const double gap = d - qc;
            // Rounding can take the gap under zero; NaN stays NaN.
            pev(j) = sigma_a2 * (gap < 0.0 ? 0.0 : gap);
            reliability(j) = detail::reliability_against_own_prior(pev(j), sigma_a2, kjj);
        }
    }
    return detail::finish_reliability_record(std::move(pev), std::move(reliability), log,
                                             "   ✓ Observed-space exact reliability calculated for " +
                                                 std::to_string(n) + " EBV records.\n");
}

}  // namespace

ReliabilityStats computeDenseSingleReliabilityObservedExact(const Eigen::MatrixXf& K, const std::vector<int>& idx,
                                                            const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                            int block_size, Logger& log) {
    return observed_exact(K, idx, X, h2, sigma_e2, block_size, log);
}

ReliabilityStats computeDenseSingleReliabilityObservedExact(const Eigen::MatrixXd& K, const std::vector<int>& idx,
                                                            const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                            int block_size, Logger& log) {
    return observed_exact(K, idx, X, h2, sigma_e2, block_size, log);
}

}  // namespace quennix
