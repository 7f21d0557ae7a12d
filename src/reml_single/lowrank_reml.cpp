/*
 * Fits a single-trait variance model on a truncated spectrum of the kinship, from input checks to
 * the returned record. The spectrum comes first and fixes the rank and the isotropic part r; a
 * regression then gives start values, and a shared data struct ties spectrum, X and y together. A
 * generic AI-REML driver calls back into the low-rank model for full evaluations and for trial
 * likelihoods, and takes a third callback that prints the estimates.
 */
#include "reml_single/lowrank_reml.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/number_text.h"
#include "numerics/logdet.h"
#include "numerics/single_threaded_blas.h"
#include "reml_single/lowrank_model.h"
#include "reml_single/lowrank_spectrum.h"
#include "reml_single/spectral_scheme.h"
#include "reml_single/dense_inputs.h"
#include "reml_single/he_start.h"

namespace quennix {

template <typename KernelMatrix>
DenseSingleVarianceRecord Tolvary_lowrank_adaptive_v3(Logger& log, const KernelMatrix& K, const Eigen::MatrixXd& X,
                                                      const Eigen::VectorXd& y, double target_ratio, int max_rank,
                                                      int max_iter, StepMethod method, const TraitScale& units) {
    const Eigen::Index n = y.size(), p = X.cols();
    if (K.rows() != n || K.cols() != n) throw std::runtime_error("kinship dimension mismatch");
    if (X.rows() != n) throw std::runtime_error("X rows mismatch y size");
    if (n < 1 || p < 1) throw std::runtime_error("Invalid dimensions");
    check_dense_single_trait_inputs(K.rows(), K.cols(), X, y, "");
    // The rank is at least p and at most min(max_rank, n); n > p already holds.
    if (p > max_rank)
        throw std::runtime_error("The low-rank method keeps at least as many eigenvalues as fixed-effect columns: " +
                                 std::to_string(p) + " columns exceed --lowrank-maxrank " + std::to_string(max_rank));

    // Products with K are tiled over the OpenMP threads; the rest of the fit
    // (the sketch's QR and eigensolver, the n x k products of every evaluation)
    // runs on one thread, so the record has the same bytes for any --threads.
    const SingleThreadedBlas one_blas_thread;
    // Both guards are named locals and so last until the function returns, covering the spectrum,
    // the start values and the iterations.
    const SingleThreadedEigen one_eigen_thread;

    std::ostream& out = log.stream;
    out << "👉 low-rank REML (adaptive k v3)\n";
    out << "   n = " << n << ", p = " << p << "\n";
    // The ratio is a fraction: 0.95 prints as 95.00%.
    out << "   target_ratio = " << detail::fixed_text(100.0 * target_ratio, 2) << "%\n";
    out << "   max_rank = " << max_rank << "\n";
    out << "   Step method: " << spectral_step_method_label(method) << "\n";

    // The cast of p loses nothing, since p was checked against the int max_rank above.
    const LowRankSpectrum spectrum =
        build_lowrank_spectrum(log, K, static_cast<int>(p), target_ratio, max_rank);

    // The regression uses the full K, not the truncated model, so the start values do not depend
    // on the rank.
    const HE_result start = compute_single_reml_he_initial(K, X, y, log, "Low-rank", true, units);
    out << "   Init: sigma_a2=" << detail::fixed_text(units.variance(start.sigma_a2), 6)
        << ", sigma_e2=" << detail::fixed_text(units.variance(start.sigma_e2), 6) << "\n";

    LowRankData data;
    const double var_y = computeVariance_fast(y);
    data.floor = spectral_variance_floor(var_y);
    // tr(K)/n of the kinship the method models: k leading eigenvalues and r for the rest.
    const double mean_eigenvalue =
        (spectrum.lambda.sum() + spectrum.r * static_cast<double>(n - spectrum.k)) / static_cast<double>(n);
    // The struct only borrows: U and lambda live in spectrum, X and y with the caller.
    data.U = &spectrum.U;
    data.lambda = &spectrum.lambda;
    data.r = spectrum.r;
    data.X = &X;
    data.y = &y;

    // The iteration keeps a reference to data and forms U'U in its constructor, so data must be
    // filled before this line and outlive the fit.
    LowRankIteration iteration(data);
    // The two model callbacks treat a c0 that is not positive differently: evaluate takes it as
    // 1e-12 and goes on, while eval_reml_lowrank returns false and leaves logL untouched.
    const SpectralFitResult fit = run_spectral_ai_reml(
        log, LOWRANK_SCHEME_STYLE, start.sigma_a2, start.sigma_e2, SpectralScale{data.floor, var_y, mean_eigenvalue},
        max_iter, method,
        [&](double a, double e) { return iteration.evaluate(a, e); },
        [&](double a, double e, double& logL) { return eval_reml_lowrank(data, a, e, logL); },
        [&](const SpectralFitResult& f) {
            // The standard error of a variance is in the variance's own units, so both pass
            // through units.variance; h2 and its SE are ratios and print as they are.
            out << "\n📊 Final estimates:\n";
            out << "   sigma_a2 = " << detail::fixed_text(units.variance(f.sigma_a2), 5) << " (SE "
                << detail::fixed_text(units.variance(f.se_sigma_a2), 5) << ")\n";
            out << "   sigma_e2 = " << detail::fixed_text(units.variance(f.sigma_e2), 5) << " (SE "
                << detail::fixed_text(units.variance(f.se_sigma_e2), 5) << ")\n";
            out << "   h2       = " << detail::fixed_text(f.h2, 5) << " (SE " << detail::fixed_text(f.se_h2, 5)
                << ")\n";
            out << "   (top-" << spectrum.k << " eig explain " << detail::fixed_text(spectrum.explained_percent, 2)
                << "% of kinship variance)\n";
        },
        units);
    return spectral_fit_record(fit);
}

template DenseSingleVarianceRecord Tolvary_lowrank_adaptive_v3<Eigen::MatrixXf>(
    Logger&, const Eigen::MatrixXf&, const Eigen::MatrixXd&, const Eigen::VectorXd&, double, int, int, StepMethod,
    const TraitScale&);
template DenseSingleVarianceRecord Tolvary_lowrank_adaptive_v3<Eigen::MatrixXd>(
    Logger&, const Eigen::MatrixXd&, const Eigen::MatrixXd&, const Eigen::VectorXd&, double, int, int, StepMethod,
    const TraitScale&);

}  // namespace quennix
