/*
 * Fits the two variances by diagonalising K once and iterating on the rotated data. The fit checks
 * its inputs, takes start values from the unrotated K, rotates X and y, clamps the eigenvalues,
 * sets the variance floor and then hands two callbacks to the shared spectral loop. One callback
 * gives a full evaluation and the other a trial likelihood, and both read the same EigenBasisData.
 * That structure must therefore be complete before the loop starts and stay unchanged while it
 * runs.
 */
#include "reml_single/eigen_reml.h"

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/number_text.h"
#include "numerics/logdet.h"
#include "numerics/symmetric_eigen.h"
#include "reml_single/dense_fit_team.h"
#include "reml_single/dense_inputs.h"
#include "reml_single/he_start.h"

namespace quennix {

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates, so 1.9 ms is reported as 1.
long long whole_milliseconds(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Rotations by the eigenvector matrix, in the kinship's own precision.
void rotate(const Eigen::MatrixXd& U, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, RowMajorMatrixXd& Xrot,
            Eigen::VectorXd& yrot) {
    // The columns of U are the eigenvectors, so multiplying by U' turns V into a diagonal matrix
    // for the rotated data.
    yrot.noalias() = U.transpose() * y;
    Xrot.noalias() = U.transpose() * X;
}
void rotate(const Eigen::MatrixXf& U, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, RowMajorMatrixXd& Xrot,
            Eigen::VectorXd& yrot) {
    // X and y are narrowed so that the products run in the precision of U, and the results are
    // widened afterwards. An entry too large for float turns non-finite and is caught by the check
    // after the rotation.
    const Eigen::VectorXf y_f = y.cast<float>();
    const Eigen::MatrixXf X_f = X.cast<float>();
    const Eigen::VectorXf yrot_f = U.transpose() * y_f;
    const Eigen::MatrixXf Xrot_f = U.transpose() * X_f;
    yrot = yrot_f.cast<double>();
    Xrot = Xrot_f.cast<double>();
}

}  // namespace

template <typename KernelMatrix>
void rotate_to_kinship_eigenbasis(const KernelMatrix& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                  Eigen::VectorXd& lambda, RowMajorMatrixXd& Xrot, Eigen::VectorXd& yrot) {
    using Scalar = typename KernelMatrix::Scalar;
    // LAPACK overwrites its input with the eigenvectors: one working copy of K.
    Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> U = K;
    // Kept in the kinship's own precision for the solver and widened only after the finiteness
    // check.
    Eigen::Matrix<Scalar, Eigen::Dynamic, 1> values;
    // Success of the solver is not enough: a NaN eigenvalue would spread to the diagonal of V and
    // from there to the likelihood.
    if (!symmetric_eigen_dc(U, values) || !values.allFinite()) throw NumericalFailure("Eigendecomposition failed");
    lambda = values.template cast<double>();
    rotate(U, X, y, Xrot, yrot);
    if (!Xrot.allFinite() || !yrot.allFinite()) throw NumericalFailure("Eigendecomposition failed");
}

template <typename KernelMatrix>
DenseSingleVarianceRecord Tolvary_eig_optimized_with_HE(Logger& log, const KernelMatrix& K, const Eigen::MatrixXd& X,
                                                        const Eigen::VectorXd& y, int max_iter, StepMethod method,
                                                        const TraitScale& units) {
    const Eigen::Index n = y.size(), p = X.cols();
    // At least one fixed-effect column is required, so a model without even a mean is refused.
    if (n < 1 || p < 1) throw std::runtime_error("Invalid dimensions");
    if (K.rows() != n || K.cols() != n) throw std::runtime_error("Kinship dim mismatch");
    if (X.rows() != n) throw std::runtime_error("X rows != y size");
    check_dense_single_trait_inputs(K.rows(), K.cols(), X, y, "");

    std::ostream& out = log.stream;
    out << "👉 HE-EIG REML (HE init + eig + AI)\n";
    out << "   n = " << n << ", p = " << p << "\n";
    out << "   Step method: " << spectral_step_method_label(method) << "\n";

    // Held in a named local so that it lasts until the fit returns; an unnamed result would be
    // destroyed at the end of this statement.
    const PhaseThreads team = dense_fit_team(n, out);
    // The clock starts before the start values are computed, so the REML time printed at the end
    // includes them and the eigendecomposition.
    const Clock::time_point fit_start = Clock::now();
    const HE_result start = compute_single_reml_he_initial(K, X, y, log, "Eigen", true, units);
    out << "   HE initialization time=" << whole_milliseconds(fit_start) << " ms\n";
    // The unit conversion is applied to the printed numbers; the loop below receives the start
    // values unconverted.
    out << "   Init: sigma_a2=" << detail::fixed_text(units.variance(start.sigma_a2), 6)
        << ", sigma_e2=" << detail::fixed_text(units.variance(start.sigma_e2), 6) << "\n";

    out << "🧮 Performing eigendecomposition...\n";
    const Clock::time_point eig_start = Clock::now();
    EigenBasisData data;
    // K itself is not altered, because the decomposition overwrites its own copy; that costs a
    // second n x n matrix while it runs.
    rotate_to_kinship_eigenbasis(K, X, y, data.lambda, data.Xrot, data.yrot);
    out << "   Eigendecomposition time: "
        << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - eig_start).count() << "s\n";

    // Must come before the mean of lambda is taken and before any evaluation. A slightly negative
    // eigenvalue, which rounding can give a singular K, would otherwise lower an entry of V below
    // sigma_e2.
    clamp_negative_eigenvalues(log, data.lambda);
    const double var_y = computeVariance_fast(y);
    // Set before the loop because eval_reml_eig compares both variances with it; at its initial
    // 0.0 the trial path would accept variances down to zero.
    data.floor = spectral_variance_floor(var_y);

    // Refers to `data` without copying it, so `data` is declared first and is destroyed after it.
    EigenBasisIteration iteration(data);
    const SpectralFitResult fit = run_spectral_ai_reml(
        log, EIGEN_SCHEME_STYLE, start.sigma_a2, start.sigma_e2, SpectralScale{data.floor, var_y, data.lambda.mean()},
        max_iter, method,
        [&](double a, double e) { return iteration.evaluate(a, e); },
        [&](double a, double e, double& logL) { return eval_reml_eig(data, a, e, logL); },
        [&](const SpectralFitResult& f) {
            // Runs inside the spectral loop's call through a callback, so these lines come from
            // the finished result `f` before the record is built.
            out << "   h2 = " << detail::fixed_text(f.h2, 5) << " (SE " << detail::fixed_text(f.se_h2, 5) << ")\n";
            out << "\n⏱️  REML time: " << detail::fixed_text(static_cast<double>(whole_milliseconds(fit_start)) / 1000.0, 3)
                << "s\n";
        },
        units);
    return spectral_fit_record(fit);
}

// The template bodies are in this source file, so callers elsewhere can link only against the
// kernel types instantiated here, float and double.
template void rotate_to_kinship_eigenbasis<Eigen::MatrixXf>(const Eigen::MatrixXf&, const Eigen::MatrixXd&,
                                                            const Eigen::VectorXd&, Eigen::VectorXd&,
                                                            RowMajorMatrixXd&, Eigen::VectorXd&);
template void rotate_to_kinship_eigenbasis<Eigen::MatrixXd>(const Eigen::MatrixXd&, const Eigen::MatrixXd&,
                                                            const Eigen::VectorXd&, Eigen::VectorXd&,
                                                            RowMajorMatrixXd&, Eigen::VectorXd&);
template DenseSingleVarianceRecord Tolvary_eig_optimized_with_HE<Eigen::MatrixXf>(
    Logger&, const Eigen::MatrixXf&, const Eigen::MatrixXd&, const Eigen::VectorXd&, int, StepMethod, const TraitScale&);
template DenseSingleVarianceRecord Tolvary_eig_optimized_with_HE<Eigen::MatrixXd>(
    Logger&, const Eigen::MatrixXd&, const Eigen::MatrixXd&, const Eigen::VectorXd&, int, StepMethod, const TraitScale&);

}  // namespace quennix
