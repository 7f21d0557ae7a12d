/*
 * Turns a finished multi-component fit into its report: the iteration table, the standard errors
 * and the result record. Standard errors come from the inverted AI matrix, with the delta method
 * for variance shares, and start out as NA so that a failed step leaves a defined value. Assembly
 * computes the shares, judges the boundaries and fills the record while everything is still in the
 * driver's units, and converts to trait units at the very end.
 */
#include "reml_multi/fit_summary.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/number_text.h"
#include "core/run_log.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// With K = 6 the table names the first four components and puts a single \"...\" column in place
// of the other two.
constexpr int TABLE_NAMED_COMPONENTS = 4;
constexpr double SE_RIDGE_FACTOR = 1e-8;
constexpr double MIN_TOTAL = 1e-12;

// A negative or NaN variance from a poorly conditioned inverse becomes NA.
double se_from(double variance) { return variance >= 0.0 ? std::sqrt(variance) : MULTI_REML_NA_SE; }

}  // namespace

// The header and the rows are built by parallel conditions on K and monte_carlo_columns, so a
// column added to one must be added to the other. A null units prints the trace values as stored.
void log_multi_reml_iteration_table(Logger& log, const std::string& title,
                                    const std::vector<MultiComponentREMLIterTraceRecord>& trace, int K,
                                    const std::vector<std::string>& names, bool monte_carlo_columns,
                                    const MultiREMLUnits* units) {
    const std::string rule(122, '-');
    const int shown = std::min(K, TABLE_NAMED_COMPONENTS);
    log << title << "\n\n" << rule << "\n";
    log << right_aligned("Iter", 6) << right_aligned("LogL", 18);
    for (int k = 0; k < shown; ++k) log << right_aligned(multi_reml_component_name(names, k), 13);
    if (K > TABLE_NAMED_COMPONENTS) log << right_aligned("...", 8);
    log << right_aligned("sigma_e2", 13) << right_aligned("dLogL", 14) << right_aligned("NRfrac", 10);
    if (monte_carlo_columns) log << right_aligned("mcSE", 11) << right_aligned("m", 8);
    log << right_aligned("|score|", 12) << right_aligned("active", 10) << "\n";
    log << rule << "\n";
    for (const auto& rec : trace) {
        const double logL = units != nullptr ? units->logL(rec.logL) : rec.logL;
        const Eigen::VectorXd sigma = units != nullptr ? units->variances(rec.sigma) : rec.sigma;
        log << right_aligned(std::to_string(rec.iter), 6) << right_aligned(detail::fixed_text(logL, 4), 18);
        for (int k = 0; k < shown && k < sigma.size(); ++k) log << right_aligned(result_fixed_or_general(sigma[k], 4), 13);
        if (K > TABLE_NAMED_COMPONENTS) log << right_aligned("...", 8);
        // A trace record without a residual entry leaves the cell blank, which keeps the columns
        // aligned.
        log << right_aligned(sigma.size() > K ? result_fixed_or_general(sigma[K], 4) : std::string(), 13)
            << right_aligned(detail::scientific_text(rec.dLogL, 2), 14)
            << right_aligned(detail::fixed_text(rec.NRfrac, 3), 10);
        if (monte_carlo_columns)
            log << right_aligned(detail::scientific_text(rec.mc_logL_se, 2), 11)
                << right_aligned(std::to_string(rec.probes_used), 8);
        log << right_aligned(detail::scientific_text(rec.score_norm, 2), 12)
            << right_aligned(std::to_string(rec.active_count), 10) << "\n";
    }
}

// sigma_se has K + 1 entries, the residual last, while h2_se has one per kernel. The two scalar
// errors keep the defaults of the record.
MultiREMLStandardErrors multi_reml_na_standard_errors(int K) {
    MultiREMLStandardErrors se;
    se.sigma_se = Eigen::VectorXd::Constant(K + 1, MULTI_REML_NA_SE);
    se.h2_se = Eigen::VectorXd::Constant(K, MULTI_REML_NA_SE);
    return se;
}

// The floor keeps the shares finite when all components are zero or their sum is negative.
double multi_reml_total_variance(const Eigen::VectorXd& sigma) { return std::max(sigma.sum(), MIN_TOTAL); }

MultiREMLStandardErrors multi_reml_delta_method_se(const Eigen::MatrixXd& ai, const Eigen::VectorXd& sigma) {
    const int K = static_cast<int>(sigma.size()) - 1;
    MultiREMLStandardErrors se = multi_reml_na_standard_errors(K);
    // The ridge of each component is relative to its own diagonal, so the
    // standard errors follow a component's units (a kernel given times c).
    Eigen::MatrixXd A = ai;
    // Taken before the loop, which changes the diagonal it averages.
    const double mean_diag = A.diagonal().cwiseAbs().mean();
    for (int i = 0; i <= K; ++i) {
        const double own = std::fabs(A(i, i));
        // A diagonal of 200 gains 2e-6. A zero diagonal borrows the mean, so a component without
        // information still gets a ridge.
        A(i, i) += SE_RIDGE_FACTOR * (own > 0.0 ? own : mean_diag);
    }
    Eigen::MatrixXd C;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(A);
    if (ldlt.info() == Eigen::Success) {
        C = ldlt.solve(Eigen::MatrixXd::Identity(K + 1, K + 1));
    } else {
        // When the factorisation reports failure, the pseudo-inverse still gives a covariance
        // matrix to work with.
        C = Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(A).pseudoInverse();
    }
    for (int i = 0; i <= K; ++i) se.sigma_se[i] = C(i, i) > 0.0 ? std::sqrt(C(i, i)) : MULTI_REML_NA_SE;
    const double T = multi_reml_total_variance(sigma);
    // The SE of the share (sum of the components in `part`) / T: its gradient
    // is part / T - share / T over every component.
    const auto share_se = [&](const Eigen::VectorXd& part) {
        // For sigma = (2, 3, 5) and the first component, T = 10 and the share term is 2 / 100 =
        // 0.02, so g = (0.08, -0.02, -0.02). The variance of the share is then g' C g, covariances
        // included.
        const Eigen::VectorXd g = part / T - Eigen::VectorXd::Constant(K + 1, part.dot(sigma) / (T * T));
        return se_from(g.dot(C * g));
    };
    for (int k = 0; k < K; ++k) se.h2_se[k] = share_se(Eigen::VectorXd::Unit(K + 1, k));
    // Ones for the kernels and zero for the residual select the total genetic share in the same
    // formula.
    Eigen::VectorXd kernels = Eigen::VectorXd::Ones(K + 1);
    kernels[K] = 0.0;
    se.total_h2_se = share_se(kernels);
    se.e2_se = share_se(Eigen::VectorXd::Unit(K + 1, K));
    return se;
}

// Consumes fit: sigma and trace are moved out, so whatever reads fit.sigma has to come before the
// move into the result.
MultiComponentREMLResult assemble_multi_reml_result(MultiREMLFitState&& fit, const MultiREMLStandardErrors& se,
                                                    double logL, const std::vector<std::string>& names,
                                                    KnownRemlMethod method, double active_threshold,
                                                    const Eigen::VectorXd& kernel_corr_I,
                                                    const Eigen::MatrixXd& kernel_pair_corr,
                                                    std::vector<std::string> warnings, Logger& log,
                                                    const MultiREMLUnits* units) {
    const int K = static_cast<int>(fit.sigma.size()) - 1;
    MultiComponentREMLResult result;
    const double T = multi_reml_total_variance(fit.sigma);
    result.h2 = fit.sigma.head(K) / T;
    result.total_h2 = result.h2.sum();
    // Judged where the active-set threshold was: in the driver's units.
    Eigen::VectorXd judged = fit.sigma;
    // Only the K kernel entries are rescaled; the residual is left alone. A variance of 4 with
    // kernel scale 0.5 is judged as 2.
    if (units != nullptr && units->kernel_scale.size() == K)
        judged.head(K) = judged.head(K).cwiseProduct(units->kernel_scale);
    // The classification judges shares against the plain sum, so a total that
    // is not positive or not finite flags every component.
    const double judged_sum = judged.sum();
    const MultiREMLBoundaryInfo info = classify_multi_reml_boundaries(
        judged, K, std::isfinite(judged_sum) && judged_sum > 0.0 ? multi_reml_total_variance(judged) : 0.0,
        active_threshold, names);
    // Adds to the local warnings list, so it must run before that list is moved into the result.
    append_multi_reml_boundary_warnings(info, warnings, log);

    result.sigma = std::move(fit.sigma);
    result.sigma_se = se.sigma_se;
    result.h2_se = se.h2_se;
    result.total_h2_se = se.total_h2_se;
    result.e2_se = se.e2_se;
    result.converged = fit.converged;
    result.iterations = fit.iterations;
    result.logL = logL;
    result.component_names = names;
    result.method = method;
    result.boundary = info.any_boundary;
    result.boundary_flags = info.flags;
    result.kernel_corr_I = kernel_corr_I;
    result.kernel_pair_corr = kernel_pair_corr;
    result.warnings = std::move(warnings);
    result.trace = std::move(fit.trace);
    // Comes last because it converts the filled record as a whole; a field set afterwards would
    // stay in the driver's units.
    if (units != nullptr) convert_multi_reml_result_to_trait_units(result, *units);
    return result;
}

}  // namespace quennix
