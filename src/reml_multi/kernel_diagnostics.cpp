/*
 * Measures how far each kernel resembles the identity, and how far kernels resemble each other,
 * and turns high values into warnings. The identity correlation is computed in closed form from
 * sums over the kernel, without building an identity matrix. A value that cannot be computed is
 * NaN, and the comparisons are arranged so that NaN gives no warning. The full report fills the
 * correlations, prints the tables and then the warnings; a smaller entry does the identity check
 * for one kernel.
 */
#include "reml_multi/kernel_diagnostics.h"

#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "core/run_log.h"
#include "numerics/frobenius.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

namespace {

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// The defaults are the answers for short diagonals: an empty one has mean NaN and sd 0, a single
// entry has its own value as mean and sd 0.
struct DiagonalStats {
    double mean = NAN_VALUE;
    double sd = 0.0;
};

// Two passes, the mean first and then the squared deviations over m - 1: a diagonal of 1, 2, 3
// gives mean 2 and sd 1. A kernel that is not square is read along its shorter side.
template <typename KernelMatrix>
DiagonalStats diagonal_stats(const KernelMatrix& K) {
    DiagonalStats s;
    const Eigen::Index m = std::min(K.rows(), K.cols());
    if (m == 0) return s;
    double sum = 0.0;
    for (Eigen::Index i = 0; i < m; ++i) sum += static_cast<double>(K(i, i));
    s.mean = sum / static_cast<double>(m);
    if (m == 1) return s;
    double ss = 0.0;
    for (Eigen::Index i = 0; i < m; ++i) {
        const double d = static_cast<double>(K(i, i)) - s.mean;
        ss += d * d;
    }
    s.sd = std::sqrt(ss / static_cast<double>(m - 1));
    return s;
}

std::string with_f_format(double x) { return detail::fixed_text(x, 6); }

template <typename KernelMatrix>
double identity_correlation(const KernelMatrix& K) {
    const Eigen::Index n = K.rows();
    // Comes before K(0, 0) is read, which an empty kernel does not have.
    if (n == 0 || K.cols() != n) return NAN_VALUE;
    const double N = static_cast<double>(n) * static_cast<double>(n);
    double sum = 0.0;
    // A constant kernel has no spread; its rounded mean could leave a spurious
    // norm, so constancy is detected exactly.
    bool constant = true;
    const double first = static_cast<double>(K(0, 0));
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            const double v = static_cast<double>(K(i, j));
            sum += v;
            constant = constant && v == first;
        }
    // A 1 x 1 kernel ends here too. A kernel holding NaN does not, since NaN equals nothing,
    // itself included; its sums turn NaN and the product test below returns NaN.
    if (constant) return NAN_VALUE;
    const double mean = sum / N;
    // With a = K - mean and b = I - 1/n: sum a b = sum_i a_ii - (sum a) / n, and
    // sum b^2 = n (1 - 1/n)^2 + (n^2 - n) / n^2.
    double sum_a = 0.0, sum_aa = 0.0, trace_a = 0.0;
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            const double a = static_cast<double>(K(i, j)) - mean;
            sum_a += a;
            sum_aa += a * a;
            if (i == j) trace_a += a;
        }
    const double nd = static_cast<double>(n);
    const double off_b = 1.0 / nd;
    const double diag_b = 1.0 - off_b;
    // sum_a is zero in exact arithmetic; the term takes out what rounding of the mean leaves
    // behind.
    const double sum_ab = trace_a - off_b * sum_a;
    // n diagonal cells of 1 - 1/n and n * n - n others of -1/n. For n = 2 that is 2 * 0.25 + 2 *
    // 0.25 = 1.
    const double sum_bb = nd * diag_b * diag_b + (N - nd) * off_b * off_b;
    const double product = sum_aa * sum_bb;
    // A product of zero can still arise when tiny spreads underflow; returning here avoids
    // dividing by it.
    if (product == 0.0 || std::isnan(product)) return NAN_VALUE;
    return sum_ab / std::sqrt(product);
}

}  // namespace

double kernel_identity_correlation(const Eigen::MatrixXd& K) { return identity_correlation(K); }
double kernel_identity_correlation(const Eigen::MatrixXf& K) { return identity_correlation(K); }

std::string identity_confounding_warning(const std::string& name, double corr_I, double threshold) {
    // Written as a negated >= so that a NaN correlation yields the empty string, which callers
    // read as no warning. Strong negative correlations warn as well.
    if (!(std::fabs(corr_I) >= threshold)) return "";
    return "Kernel " + name + " is highly correlated with residual I (corr=" + with_f_format(corr_I) +
           "); its variance may be confounded with residual variance.";
}

// Logs the warning and also returns it, so that the caller can keep it with its results; the
// string is empty when there is nothing to report.
template <typename KernelMatrix>
std::string warn_if_confounded_with_identity(const KernelMatrix& K, const std::string& name, Logger& log,
                                             double threshold) {
    const std::string warning = identity_confounding_warning(name, kernel_identity_correlation(K), threshold);
    if (!warning.empty()) log << "⚠️  " << warning << "\n";
    return warning;
}

template std::string warn_if_confounded_with_identity<Eigen::MatrixXf>(const Eigen::MatrixXf&, const std::string&,
                                                                       Logger&, double);
template std::string warn_if_confounded_with_identity<Eigen::MatrixXd>(const Eigen::MatrixXd&, const std::string&,
                                                                       Logger&, double);

// corr_I and pair_corr are overwritten and sized here, whereas `warnings` is appended to and keeps
// what the caller put in it.
template <typename KernelMatrix>
void compute_multi_kernel_diagnostics(const std::vector<KernelMatrix>& kernels, const std::vector<std::string>& names,
                                      Logger& log, Eigen::VectorXd& corr_I, Eigen::MatrixXd& pair_corr,
                                      std::vector<std::string>& warnings, double threshold) {
    const int K = static_cast<int>(kernels.size());
    corr_I = Eigen::VectorXd::Zero(K);
    pair_corr = Eigen::MatrixXd::Identity(K, K);
    auto name = [&](int k) { return multi_reml_component_name(names, k); };

    log << "\n🔎 Kernel correlation diagnostics (centered Frobenius correlation)\n";
    log << "   High |corr| threshold: " << detail::fixed_text(threshold, 2) << "\n";
    log << right_aligned("Component", 16) << right_aligned("corr(K,I)", 14) << right_aligned("diag_mean", 14)
        << right_aligned("diag_sd", 14) << "\n";
    log << std::string(58, '-') << "\n";
    for (int k = 0; k < K; ++k) {
        const KernelMatrix& Kk = kernels[static_cast<std::size_t>(k)];
        corr_I[k] = kernel_identity_correlation(Kk);
        const DiagonalStats diag = diagonal_stats(Kk);
        log << right_aligned(name(k), 16) << right_aligned(detail::fixed_text(corr_I[k], 4), 14)
            << right_aligned(detail::fixed_text(diag.mean, 4), 14) << right_aligned(detail::fixed_text(diag.sd, 4), 14)
            << "\n";
        // Collected now and printed after the tables, so that warnings do not break up the rows.
        const std::string warning = identity_confounding_warning(name(k), corr_I[k], threshold);
        if (!warning.empty()) warnings.push_back(warning);
    }
    // With a single kernel there is no pair to compare, and pair_corr stays the 1 x 1 identity.
    if (K >= 2) {
        log << "\n   Pairwise kernel correlations:\n";
        log << std::string(16, ' ');
        for (int k = 0; k < K; ++k) log << right_aligned(name(k), 12);
        log << "\n";
        for (int i = 0; i < K; ++i) {
            for (int j = i + 1; j < K; ++j) {
                // Each pair is computed once and mirrored. Row i can be printed right after this
                // loop because its entries left of the diagonal were filled by earlier rows.
                pair_corr(i, j) = pair_corr(j, i) =
                    centered_frobenius_corr(kernels[static_cast<std::size_t>(i)], kernels[static_cast<std::size_t>(j)]);
            }
            log << right_aligned(name(i), 16);
            for (int j = 0; j < K; ++j) log << right_aligned(detail::fixed_text(pair_corr(i, j), 4), 12);
            log << "\n";
        }
        for (int i = 0; i < K; ++i)
            for (int j = i + 1; j < K; ++j) {
                // A NaN correlation fails this test, so such a pair shows up in the table without
                // a warning.
                if (std::fabs(pair_corr(i, j)) >= threshold) {
                    warnings.push_back("Kernels " + name(i) + " and " + name(j) + " are highly correlated (corr=" +
                                       with_f_format(pair_corr(i, j)) + "); component estimates may be unstable.");
                }
            }
    }
    // Prints the whole list, including entries that were in it before the call.
    for (const auto& w : warnings) log << "⚠️  " << w << "\n";
    log << "\n";
}

// Float and double kernels are the types other files can link against, because the template's body
// is in this source file.
template void compute_multi_kernel_diagnostics<Eigen::MatrixXf>(const std::vector<Eigen::MatrixXf>&,
                                                                const std::vector<std::string>&, Logger&,
                                                                Eigen::VectorXd&, Eigen::MatrixXd&,
                                                                std::vector<std::string>&, double);
template void compute_multi_kernel_diagnostics<Eigen::MatrixXd>(const std::vector<Eigen::MatrixXd>&,
                                                                const std::vector<std::string>&, Logger&,
                                                                Eigen::VectorXd&, Eigen::MatrixXd&,
                                                                std::vector<std::string>&, double);

}  // namespace quennix
