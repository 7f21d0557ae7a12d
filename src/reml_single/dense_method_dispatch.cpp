/*
 * Turns a method choice into one fit of the dense model and a flat summary of it. The choice is
 * checked and announced, the method table runs the fit, and the record's fields are copied over.
 * Failures leave as exceptions, so a returned summary has ok true, while converged and valid tell
 * whether its numbers can be used.
 */
#include "reml_single/dense_method_dispatch.h"

#include <limits>
#include <stdexcept>

#include "core/number_text.h"
#include "reml_single/dense_methods.h"

namespace quennix {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

void announce(Logger& log, DenseRemlMethod method, double lowrank_ratio, int lowrank_maxrank) {
    switch (method) {
        case DenseRemlMethod::Direct: log << "ℹ️  Using Direct inversion method on observed-only dense A22\n\n"; break;
        case DenseRemlMethod::Cholesky: log << "ℹ️  Using Cholesky decomposition on observed-only dense A22\n\n"; break;
        case DenseRemlMethod::Eigen: log << "ℹ️  Using Eigen-decomposition on observed-only dense A22\n\n"; break;
        case DenseRemlMethod::LowRank:
            log << "ℹ️  Using Low-rank approximation on observed-only dense A22\n";
            log << "   Target variance explained: " << detail::fixed_text(100.0 * lowrank_ratio, 2) << "%\n";
            log << "   Maximum rank allowed:      " << std::to_string(lowrank_maxrank) << "\n\n";
            break;
        case DenseRemlMethod::PcgSlq: log << "ℹ️  Using PCG + SLQ on observed-only dense A22\n\n"; break;
    }
}

}  // namespace

template <typename KernelMatrix>
DenseSingleTraitSummaryResult run_dense_single_trait_reml_method(Logger& log, const KernelMatrix& K,
                                                                 const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                                 DenseRemlMethod method, const std::string& label,
                                                                 const DenseRemlSettings& settings) {
    DenseSingleTraitSummaryResult result;
    // NaN replaces the struct's zero defaults, so an invalid fit cannot be read as a variance of
    // zero.
    result.h2 = result.sigma_a2 = result.sigma_e2 = NaN;
    result.se_sigma_a2 = result.se_sigma_e2 = result.se_h2 = NaN;
    result.method = label;

    const int number = dense_reml_method_number(method);
    // An enum can hold a cast integer that names no method; the range test relies on Direct having
    // the lowest number and PcgSlq the highest.
    if (number < dense_reml_method_number(DenseRemlMethod::Direct) ||
        number > dense_reml_method_number(DenseRemlMethod::PcgSlq))
        throw std::runtime_error("run_dense_single_trait_reml_method: invalid var_method");
    // Asked before anything is logged, because the run itself would throw std::logic_error for a
    // method absent from the table.
    if (!dense_reml_method_available(method))
        throw std::runtime_error("The dense single-trait REML method " + std::to_string(number) +
                                 " is not available in this build.");
    announce(log, method, settings.lowrank_ratio, settings.lowrank_maxrank);

    // The type of K selects the single or double precision overload; the call holds only
    // references, which outlive this statement.
    const DenseSingleVarianceRecord fit =
        run_dense_reml_method(method, DenseRemlCall<KernelMatrix>{log, K, X, y, settings});

    result.ok = true;
    // Copied even from an invalid record, unlike the variances and standard errors below, so valid
    // must be read before h2 is used.
    result.h2 = fit.h2;
    result.converged = fit.converged;
    result.valid = fit.valid;
    if (fit.valid) {
        result.sigma_a2 = fit.sigma_a2;
        result.sigma_e2 = fit.sigma_e2;
        result.se_sigma_a2 = fit.se_sigma_a2;
        result.se_sigma_e2 = fit.se_sigma_e2;
        result.se_h2 = fit.se_h2;
    }
    return result;
}

// The template body is visible only in this source file, so callers link against these two
// instantiations.
template DenseSingleTraitSummaryResult run_dense_single_trait_reml_method<Eigen::MatrixXf>(
    Logger&, const Eigen::MatrixXf&, const Eigen::MatrixXd&, const Eigen::VectorXd&, DenseRemlMethod, const std::string&,
    const DenseRemlSettings&);
template DenseSingleTraitSummaryResult run_dense_single_trait_reml_method<Eigen::MatrixXd>(
    Logger&, const Eigen::MatrixXd&, const Eigen::MatrixXd&, const Eigen::VectorXd&, DenseRemlMethod, const std::string&,
    const DenseRemlSettings&);

}  // namespace quennix
