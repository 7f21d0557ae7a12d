/*
 * Reduces a kinship matrix to its leading eigenpairs plus one averaged value for the remaining
 * dimensions. A pilot sketch measures how much of the trace a few hundred eigenpairs explain, the
 * planner extrapolates from that share to a raw rank, and a second sketch at that rank supplies
 * the pairs that are then trimmed to the shortest sufficient prefix. The trace is the denominator
 * of each share, so it is checked before any sketch is made. U and lambda are reused as buffers by
 * successive sketches, and the variable raw has to match their current width.
 */
#include "reml_single/lowrank_spectrum.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>

#include "core/number_text.h"
#include "numerics/randomized_eigen.h"
#include "reml_single/spectral_scheme.h"

namespace quennix {

namespace {

constexpr int PILOT_RANK = 300;
constexpr int OVERSAMPLE = 20;
// Keeps the planner's division finite when the pilot explains almost nothing or its eigenvalues
// sum to a negative number.
constexpr double SMALLEST_PILOT_RATIO = 1e-6;
constexpr double LOW_PILOT_RATIO = 0.8;
constexpr std::int64_t MOST_EXTRA = 1000;

// The trace of a float K is summed in float, as the kinship itself is held.
double kinship_trace(const Eigen::MatrixXf& K) { return static_cast<double>(K.diagonal().sum()); }
double kinship_trace(const Eigen::MatrixXd& K) { return K.diagonal().sum(); }

template <typename KernelMatrix>
void extract(const KernelMatrix& K, int rank, std::uint64_t seed, Eigen::MatrixXd& U, Eigen::VectorXd& lambda) {
    randomized_eig_basic(K, rank, OVERSAMPLE, RANDOMIZED_EIG_POWER_ITERS, U, lambda, seed);
}

std::string percent(double ratio, int decimals) { return detail::fixed_text(100.0 * ratio, decimals); }

}  // namespace

// Scales the pilot rank in proportion to the missing share. Eigenvalues descend, so later ones add
// less than the pilot's average and the proportional estimate tends to fall short; the margin and
// the extra make up for that. With pilot 0.5, target 0.75, k0 300 and max_rank 5000, the factor is
// 1.5, the estimate 450, the margin 500 and the extra 1000, giving raw 1950.
LowRankRawRankPlan plan_lowrank_raw_rank(double pilot_ratio, double target_ratio, int k0, int max_rank) {
    LowRankRawRankPlan plan;
    if (pilot_ratio >= target_ratio) {
        plan.pilot_meets_target = true;
        // A pilot of 300 that suffices asks for 400, or max_rank if that is smaller; factor,
        // estimate and gap stay 0.
        plan.raw = std::min<std::int64_t>(static_cast<std::int64_t>(k0) + 100, max_rank);
        return plan;
    }
    plan.factor = target_ratio / pilot_ratio;
    plan.estimate = static_cast<std::int64_t>(std::ceil(static_cast<double>(k0) * plan.factor));
    plan.gap = target_ratio - pilot_ratio;
    plan.margin = plan.gap < 0.1 ? 200 : (plan.gap < 0.3 ? 500 : 800);
    plan.raw = plan.estimate + plan.margin;
    // The extra cannot lift raw past max_rank, but estimate plus margin can, so the caller still
    // has to clamp the result.
    if (pilot_ratio < LOW_PILOT_RATIO && max_rank > plan.raw) {
        plan.extra = std::min<std::int64_t>(max_rank - plan.raw, MOST_EXTRA);
        plan.raw += plan.extra;
    }
    return plan;
}

template <typename KernelMatrix>
LowRankSpectrum build_lowrank_spectrum(Logger& log, const KernelMatrix& K, int p, double target_ratio,
                                       int max_rank, std::uint64_t sketch_seed) {
    std::ostream& out = log.stream;
    const int n = static_cast<int>(K.rows());
    const double trace = kinship_trace(K);
    // The negated comparison also rejects a NaN trace, which a plain trace <= 0 test would let
    // through.
    if (!(trace > 0.0) || !std::isfinite(trace)) throw std::runtime_error("kinship trace <= 0, invalid GRM");

    // Pilot.
    const int k0 = std::min(n, PILOT_RANK);
    Eigen::MatrixXd U;
    Eigen::VectorXd lambda;
    extract(K, k0, sketch_seed, U, lambda);
    const double pilot_ratio = std::max(lambda.sum() / trace, SMALLEST_PILOT_RATIO);
    out << "   pilot_ratio=" << percent(pilot_ratio, 4) << "% (from top " << k0 << " eigenvalues)\n";

    const LowRankRawRankPlan plan = plan_lowrank_raw_rank(pilot_ratio, target_ratio, k0, max_rank);
    if (plan.pilot_meets_target) {
        out << "   ✓ Pilot ratio already meets target, using conservative raw_rank\n";
    } else {
        out << "   Gap to target: " << percent(plan.gap, 2) << "%\n";
        out << "   Extrapolation factor: " << detail::fixed_text(plan.factor, 2) << "\n";
        out << "   Estimated k needed: " << plan.estimate << "\n";
        if (plan.extra > 0) out << "   ⚠️  Low pilot_ratio (<80%), adding " << plan.extra << " more eigenvalues\n";
    }
    const int cap = std::min(max_rank, n);
    // Clamps in 64 bits before narrowing to int, since a tiny pilot share can give an estimate in
    // the hundreds of millions. Because p <= cap is a precondition, the result is at least p as
    // well as at most cap.
    int raw = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(plan.raw, p), cap));
    out << "   raw_rank (final) = " << raw << " (max possible: " << cap << ")\n";

    // Overwrites the pilot's pairs; the second sketch starts again from K and the same seed.
    extract(K, raw, sketch_seed, U, lambda);
    out << "   Using randomized eig, extracted " << raw << " eigenvalues\n";
    const double ratio = lambda.sum() / trace;
    out << "   Raw " << raw << " eigenvalues explain " << percent(ratio, 2) << "%\n";

    if (ratio < target_ratio) {
        out << "\n   ⚠️  WARNING: Extracted eigenvalues only explain " << percent(ratio, 2) << "%, less than target "
            << percent(target_ratio, 2) << "%\n";
        if (raw >= n) {
            out << "   Already using all n = " << n << " dimensions\n";
            out << "   The kinship matrix may have slow spectral decay\n";
            out << "   Suggestion: Use --var-method Cholesky or Eigen instead\n";
        } else if (raw < max_rank) {
            out << "   Current raw_rank = " << raw << " out of n = " << n << "\n";
            out << "   ⚠️  BUG DETECTED: raw_rank (" << raw << ") is less than max_rank (" << max_rank << ")\n";
            out << "   This should not happen. The algorithm is being too conservative.\n";
            // A second attempt is made only when it can add more than 100 pairs, and it then goes
            // straight to the cap.
            if (raw + 100 < cap) {
                out << "   🔧 Attempting to extract " << cap << " eigenvalues instead...\n";
                extract(K, cap, sketch_seed, U, lambda);
                out << "   ✓ Re-extracted " << cap << " eigenvalues, now explain " << percent(lambda.sum() / trace, 2)
                    << "%\n";
                // The prefix scan below reads lambda up to raw, so raw has to follow the new
                // extraction.
                raw = cap;
            }
        } else {
            // Reached only with raw equal to max_rank and below n, so the user's limit is what
            // binds.
            out << "   Current raw_rank = " << raw << " out of n = " << n << "\n";
            out << "   Limited by --lowrank-maxrank = " << max_rank << "\n";
            out << "   Suggestion: Increase --lowrank-maxrank (max possible: " << n << ")\n";
        }
        out << "   Proceeding with available eigenvalues...\n\n";
    }

    // The smallest prefix that reaches the target.
    int k = raw;
    double cumulative = 0.0;
    // If no prefix reaches the target, k keeps its initial value raw. With trace 10, eigenvalues
    // 5, 3, 1 and target 0.75, the running shares are 0.5 and 0.8, so k becomes 2.
    for (int i = 0; i < raw; ++i) {
        cumulative += lambda[i];
        if (cumulative / trace >= target_ratio) {
            k = i + 1;
            out << "   ✓ Found k=" << k << " achieves " << percent(cumulative / trace, 2) << "% (>= target)\n";
            break;
        }
    }
    // At least p pairs were extracted, so raising k to p stays inside U and lambda.
    if (k < p) {
        out << "   Adjusting k from " << k << " to " << p << " (minimum for X)\n";
        k = p;
    }

    LowRankSpectrum spectrum;
    spectrum.k = k;
    spectrum.lambda = lambda.head(k);
    spectrum.U = U.leftCols(k);
    // Frees the wide basis once its first k columns have been copied.
    U.resize(0, 0);
    // Must precede the sum below, or negative eigenvalues would lower the kept trace and inflate
    // r.
    clamp_negative_eigenvalues(log, spectrum.lambda);
    const double kept = spectrum.lambda.sum();
    spectrum.explained_percent = 100.0 * kept / trace;
    // Spreads the unexplained trace evenly, so that kept + (n - k) r gives back the trace: trace
    // 1000, kept 900, n 1000 and k 500 give r = 0.2. The floor at 0 covers a kept sum above the
    // trace, and k = n avoids a division by zero.
    spectrum.r = n > k ? std::max(trace - kept, 0.0) / static_cast<double>(n - k) : 0.0;

    out << "\n📊 Final low-rank configuration:\n";
    out << "   Selected k = " << k << " (max allowed: " << max_rank << ")\n";
    out << "   Explained ratio = " << detail::fixed_text(spectrum.explained_percent, 4)
        << "% (target: " << percent(target_ratio, 4) << "%)\n";
    out << "   Residual per-dim r = " << detail::fixed_text(spectrum.r, 4) << "\n";
    out << (kept / trace < target_ratio ? "   ⚠️  Target ratio not achieved!\n" : "   ✓ Target ratio achieved!\n");
    out << "\n";
    return spectrum;
}

// The template body lives in this source file, so other translation units can link only against
// the two kernel types instantiated here.
template LowRankSpectrum build_lowrank_spectrum<Eigen::MatrixXf>(Logger&, const Eigen::MatrixXf&, int, double, int,
                                                                 std::uint64_t);
template LowRankSpectrum build_lowrank_spectrum<Eigen::MatrixXd>(Logger&, const Eigen::MatrixXd&, int, double, int,
                                                                 std::uint64_t);

}  // namespace quennix
