/*
 * Turns one Haseman-Elston regression on residual products into usable start values for an
 * iterative variance fit. Both public overloads reduce to the same routine on kernel pointers,
 * which computes residuals, solves for the kernels that pass the guard, and then applies the
 * limits in a fixed order: floor, defaults, cap, residual. All of that happens for kernels divided
 * by their scales; the division by d at the end returns values for the kernels as given. The log
 * is written after the limits, so it shows the values handed back.
 */
#include "reml_multi/he_start.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/number_text.h"
#include "core/run_log.h"
#include "report/result_header.h"
#include "numerics/he_regression.h"
#include "reml_multi/multi_reml_records.h"
#include "reml_multi/trait_units.h"
#include "reml_multi/step_drivers.h"

namespace quennix {

namespace {

// Smaller than the ridge of the stand-alone regression, and used with the solver's second setting
// switched on.
constexpr double HE_RIDGE_FACTOR = 1e-8;
constexpr double DEFAULT_GENETIC_SHARE = 0.3;
constexpr double RESIDUAL_SHARE_WITHOUT_PAIRS = 0.7;
constexpr double GENETIC_CAP = 0.9;
constexpr double RESIDUAL_MIN_SHARE = 0.05;

// Six decimals, or six significant digits where those would show fewer than
// four (a trait in large units).
std::string start_value_text(double x) { return result_fixed_or_general(x, 6, 1e-3); }

// Works on pointers so that kernels held in one vector and kernels held apart share one path
// without copying any matrix. Returns K + 1 values, the residual last.
template <typename KernelMatrix>
Eigen::VectorXd he_start(const std::vector<const KernelMatrix*>& kernels, const Eigen::MatrixXd& X,
                         const Eigen::VectorXd& y, double Vp, const std::vector<std::string>& names, Logger& log,
                         const Eigen::VectorXd* guard, double guard_threshold, std::int64_t pair_cap,
                         std::uint64_t pair_seed, const MultiREMLUnits* units) {
    const int K = static_cast<int>(kernels.size());
    const std::int64_t n = y.size();
    const int p = static_cast<int>(X.cols());
    const double floor = multi_reml_component_floor(Vp);
    // Start values of kernel k are found for K_k / d_k and returned for K_k.
    Eigen::VectorXd d = Eigen::VectorXd::Ones(K + 1);
    // Scales are taken over when there is one per kernel; otherwise every divisor is 1. The
    // residual's entry d[K] stays 1, so the final division leaves it alone.
    if (units != nullptr && units->kernel_scale.size() == K) d.head(K) = units->kernel_scale;
    // Starting from the floor means an excluded kernel already has its value, as the regression
    // writes to included ones alone.
    Eigen::VectorXd start = Eigen::VectorXd::Constant(K + 1, floor);

    // One record makes no pair. With Vp = 1 and two kernels the values are 0.15, 0.15 and 0.7
    // before division by the scales.
    if (n <= 1) {
        for (int k = 0; k < K; ++k) start[k] = DEFAULT_GENETIC_SHARE * Vp / K;
        start[K] = std::max(RESIDUAL_SHARE_WITHOUT_PAIRS * Vp, floor);
        return start.cwiseQuotient(d);
    }

    const Eigen::VectorXd r = least_squares_residuals(X, y, LeastSquaresRidge::Always).r;
    const double ssr = r.squaredNorm();

    std::vector<bool> excluded(static_cast<std::size_t>(K), false);
    std::vector<int> included;
    for (int k = 0; k < K; ++k) {
        // A NaN guard value fails the comparison and so never excludes.
        if (guard != nullptr && k < guard->size() && std::fabs((*guard)[k]) >= guard_threshold) {
            excluded[static_cast<std::size_t>(k)] = true;
        } else {
            included.push_back(k);
        }
    }
    const int q = static_cast<int>(included.size());

    const std::int64_t all_pairs = n * (n - 1) / 2;
    // The lower limit of 1 covers a pair cap of zero or less. At a cap of 1000000, 1414 records
    // (998991 pairs) are used in full and 1415 (1000405 pairs) are sampled.
    const std::int64_t used_pairs = std::max<std::int64_t>(1, std::min(all_pairs, pair_cap));

    if (q >= 1) {
        std::vector<const KernelMatrix*> used;
        for (int k : included) used.push_back(kernels[static_cast<std::size_t>(k)]);
        // No product scale is set, unlike in the stand-alone regression, so the coefficients are
        // variances and not shares.
        HePairSettings pairs;
        pairs.entry = HeKernelEntry::AboveDiagonal;
        if (used_pairs < all_pairs) {
            pairs.rule = HePairRule::DrawRowThenColumn;
            pairs.pairs = used_pairs;
            pairs.seed = pair_seed;
        }
        HeNormalEquations sums = he_normal_equations(used, r, pairs);
        // The sums are linear in each kernel's entries: those of K_k / d_k.
        for (int t = 0; t < q; ++t) {
            const double dt = d[included[static_cast<std::size_t>(t)]];
            // Index 0 is the intercept and keeps its sums. Dividing both row and column divides
            // the diagonal entry twice: with dt = 2 it falls to a quarter and the cross terms to a
            // half, as products of scaled entries require.
            sums.h[t + 1] /= dt;
            sums.G.row(t + 1) /= dt;
            sums.G.col(t + 1) /= dt;
        }
        const HeFit fit = solve_he_normal_equations(sums, {HE_RIDGE_FACTOR, true});
        // The argument order matters: std::max returns its first argument when the comparison with
        // NaN fails, so a NaN coefficient becomes the floor.
        for (int t = 0; t < q; ++t) start[included[static_cast<std::size_t>(t)]] = std::max(floor, fit.b[t + 1]);
    }

    const double s2 = ssr / static_cast<double>(std::max<std::int64_t>(n - p, 1));
    // The larger of the two variances is the total to be divided, so the cap below is not
    // tightened when the residuals vary less than Vp.
    const double total = std::max(s2, Vp);
    // Run after each step that rewrites all kernels at once, since such a step would move excluded
    // kernels off the floor.
    auto reset_excluded = [&] {
        for (int k = 0; k < K; ++k)
            if (excluded[static_cast<std::size_t>(k)]) start[k] = floor;
    };
    double S = start.head(K).sum();
    // True when no coefficient rose above the floor, so the regression gave no usable signal. The
    // default share is divided by all K kernels, and excluded ones then drop back to the floor.
    if (S <= K * floor) {
        for (int k = 0; k < K; ++k) start[k] = DEFAULT_GENETIC_SHARE * Vp / K;
        reset_excluded();
        S = start.head(K).sum();
    }
    // Scales the kernels together and so keeps their ratios: with total 1 and values 0.6 and 0.6,
    // the factor 0.75 gives 0.45 each. S is summed again because resetting excluded kernels
    // changes it.
    if (S > GENETIC_CAP * total && S > 0.0) {
        start.head(K) *= GENETIC_CAP * total / S;
        reset_excluded();
        S = start.head(K).sum();
    }
    // With total = Vp = 1 and kernels adding up to 0.9, 0.1 is left, above the minimum of 0.05.
    double e = std::max(total - S, floor);
    if (e < RESIDUAL_MIN_SHARE * Vp) e = std::max(floor, RESIDUAL_MIN_SHARE * Vp);
    start[K] = e;

    log << "Initial values (OLS-residual HE):\n";
    log << "  Pair samples used: " << used_pairs << "\n";
    if (q < K) {
        log << "  HE guard: excluded identity-like kernels from off-diagonal regression:";
        for (int k = 0; k < K; ++k)
            if (excluded[static_cast<std::size_t>(k)]) log << " " << multi_reml_component_name(names, k);
        log << "\n";
    }
    // sigma * (K / d) equals (sigma / d) * K, so a kernel of scale 4 with value 0.4 starts at 0.1.
    // This has to follow the limits, which compare kernels on a common scale.
    start = start.cwiseQuotient(d);
    // Factor for the log alone; the returned vector stays in the units of y.
    const double shown = units != nullptr ? units->trait.variance(1.0) : 1.0;
    for (int k = 0; k < K; ++k)
        log << "  " << right_aligned(multi_reml_component_name(names, k), 12) << ": "
            << start_value_text(shown * start[k]) << "\n";
    log << "  " << right_aligned("Residual", 12) << ": " << start_value_text(shown * start[K]) << "\n";
    log << "  Total variance: " << start_value_text(shown * start.sum())
        << " (phenotype var: " << start_value_text(shown * Vp) << ")\n\n";
    return start;
}

}  // namespace

template <typename KernelMatrix>
Eigen::VectorXd init_multi_reml_he(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X,
                                   const Eigen::VectorXd& y, double Vp, const std::vector<std::string>& names,
                                   Logger& log, const Eigen::VectorXd* guard, double guard_threshold,
                                   std::int64_t pair_cap, std::uint64_t pair_seed, const MultiREMLUnits* units) {
    // The pointers refer to the caller's matrices and are used within this call only.
    std::vector<const KernelMatrix*> refs;
    for (const KernelMatrix& K : kernels) refs.push_back(&K);
    return he_start(refs, X, y, Vp, names, log, guard, guard_threshold, pair_cap, pair_seed, units);
}

Eigen::VectorXd init_multi_reml_he(const std::vector<const Eigen::MatrixXd*>& kernels, const Eigen::MatrixXd& X,
                                   const Eigen::VectorXd& y, double Vp, const std::vector<std::string>& names,
                                   Logger& log, const Eigen::VectorXd* guard, double guard_threshold,
                                   std::int64_t pair_cap, std::uint64_t pair_seed, const MultiREMLUnits* units) {
    return he_start(kernels, X, y, Vp, names, log, guard, guard_threshold, pair_cap, pair_seed, units);
}

// The template's body is in a source file, so other files can link just the types instantiated
// here; a further kernel type needs its own entry.
template Eigen::VectorXd init_multi_reml_he<Eigen::MatrixXf>(const std::vector<Eigen::MatrixXf>&,
                                                             const Eigen::MatrixXd&, const Eigen::VectorXd&, double,
                                                             const std::vector<std::string>&, Logger&,
                                                             const Eigen::VectorXd*, double, std::int64_t,
                                                             std::uint64_t, const MultiREMLUnits*);
template Eigen::VectorXd init_multi_reml_he<Eigen::MatrixXd>(const std::vector<Eigen::MatrixXd>&,
                                                             const Eigen::MatrixXd&, const Eigen::VectorXd&, double,
                                                             const std::vector<std::string>&, Logger&,
                                                             const Eigen::VectorXd*, double, std::int64_t,
                                                             std::uint64_t, const MultiREMLUnits*);

}  // namespace quennix
