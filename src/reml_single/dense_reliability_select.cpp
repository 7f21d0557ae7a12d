/*
 * Chooses how the dense single-trait fit gets its exact reliabilities and runs the chosen
 * computation. Both precision overloads go through select_and_run, which hands the matrix sizes,
 * the kernel's precision and the requested method to choose_dense_reliability_route and then
 * switches on the route it returns. The size rule compares n + p with one limit; the chooser asks
 * it silently first and repeats the question with the explanation when automatic mode gives up. A
 * route of NONE ends in a default record, not an error, so the caller has to look at the record
 * before using it.
 */
#include <string>
#include <type_traits>

#include "core/number_text.h"
#include "reml_single/dense_reliability.h"

namespace quennix {

namespace {

// Size in GiB of a double matrix of order `order`.
std::string gib_of_double_matrix(long long order) {
    // An order at or below zero reads as size zero; squaring a negative order would otherwise
    // print a positive size.
    if (order <= 0) return detail::fixed_text(0.0, 3);
    // The product is formed in long double, so a large order cannot overflow an integer type.
    // Order 50000 gives 50000 x 50000 x 8 = 2e10 bytes, which divided by 1073741824 prints as
    // 18.626.
    const long double bytes = static_cast<long double>(order) * static_cast<long double>(order) * 8.0L;
    return detail::fixed_text(static_cast<double>(bytes / 1073741824.0L), 3);
}

}  // namespace

const char* dense_reliability_method_name(DenseReliabilityMethod method) {
    switch (method) {
        case DENSE_REL_FULL_MME: return "full-mme";
        case DENSE_REL_OBSERVED_EXACT: return "observed-exact";
        case DENSE_REL_SKIP: return "skip";
        // A value without a case of its own is named "auto", in step with the route chooser, whose
        // default branch treats it as automatic mode.
        default: return "auto";
    }
}

bool dense_single_exact_reliability_feasible(long long n, long long p, Logger& log, bool verbose) {
    // The MME have one equation per row of K and one per fixed-effect column, so the limit applies
    // to n + p and not to n alone. An order exactly on the limit still passes.
    const long long order = n + p;
    if (order <= DENSE_EXACT_RELIABILITY_MAX_ORDER) return true;
    // The flag affects the log and nothing else; the answer is false either way.
    if (verbose) {
        const std::string n_text = std::to_string(n), order_text = std::to_string(order);
        log << "⚠️  Dense single-trait exact PEV/Reliability skipped for this run.\n";
        log << "   Reason: exact dense reliability would invert K (" << n_text << " x " << n_text
            << ") and the full MME LHS (" << order_text << " x " << order_text << ").\n";
        log << "   Memory scale: one K/Kinv matrix ≈ " << gib_of_double_matrix(n)
            << " GiB; one MME inverse matrix ≈ " << gib_of_double_matrix(order)
            << " GiB, with several such matrices materialized.\n";
        log << "   Time scale is O(n^3); EBV is still written, but SE/PEV/Reliability columns are omitted.\n";
        log << "   For large-scale reliability, prefer --MME with Ainv/Hinv or a dedicated approximate PEV method.\n";
    }
    return false;
}

double dense_single_reliability_sigma2_e(const DenseSingleVarianceRecord& fit, double sigma_e2_at_h2, Logger& log) {
    // The flag has to be tested before sigma_e2 is read: in the record of no fit sigma_e2 is NaN,
    // and every PEV scaled by it would be NaN too. The caller's value at the given h2 takes its
    // place.
    if (fit.valid) {
        log << "   PEV scale: using REML residual variance sigma_e2=" << detail::general_text(fit.sigma_e2, 6)
            << "\n";
        return fit.sigma_e2;
    }
    log << "   PEV scale: no REML fit; using the REML residual variance at the given h2, sigma_e2="
        << detail::general_text(sigma_e2_at_h2, 6) << "\n";
    return sigma_e2_at_h2;
}

DenseReliabilityRoute choose_dense_reliability_route(long long n, long long p, DenseReliabilityMethod method,
                                                     bool single_precision_kernel, int block_size, Logger& log) {
    // Asked with verbose off because some choices below do not depend on the answer; the
    // explanation would be misleading before a skip or a forced observed-exact run.
    const bool feasible = dense_single_exact_reliability_feasible(n, p, log, false);
    switch (method) {
        case DENSE_REL_SKIP:
            log << "ℹ️  Dense single-trait reliability skipped by --dense-reliability-method skip.\n";
            return DenseReliabilityRoute::NONE;
        // An explicit observed-exact request is honoured at any order: the size rule is not
        // consulted on this path.
        case DENSE_REL_OBSERVED_EXACT: return DenseReliabilityRoute::OBSERVED_EXACT;
        case DENSE_REL_FULL_MME:
            // The double route repeats the size rule itself and explains its refusal there.
            if (!single_precision_kernel) return DenseReliabilityRoute::FULL_MME;
            // A single-precision kernel is the one case that gets this far, and it is refused
            // here, before a promotion to double is announced for a matrix that is too large.
            if (!feasible) {
                log << "⚠️  --dense-reliability-method full-mme was requested, but full dense MME inverse is too "
                       "large.\n";
                log << "   Use --dense-reliability-method observed-exact to force the large-sample exact block "
                       "algorithm.\n";
                return DenseReliabilityRoute::NONE;
            }
            break;
        // Automatic mode takes the full MME route when the order fits and otherwise computes
        // nothing. The observed-space route is suggested in the log but never started from here.
        default:
            if (!feasible) {
                // Called again for its log lines alone; the result is already known to be false
                // and is dropped.
                dense_single_exact_reliability_feasible(n, p, log, true);
                log << "   Auto mode did not start the heavier observed-space exact path automatically.\n";
                log << "   To force exact reliability for this dense large-sample run, add:\n";
                // The suggested block size is at least 8: a block_size of 0 prints 8, one of 256
                // prints 256. This changes the printed advice, not the value that select_and_run
                // passes on.
                log << "     --dense-reliability-method observed-exact --reliability-block-size "
                    << std::to_string(block_size < 8 ? 8 : block_size) << "\n";
                return DenseReliabilityRoute::NONE;
            }
            break;
    }
    // Control arrives here with a feasible order, from automatic mode or from an explicit full-mme
    // request on a float kernel.
    if (single_precision_kernel)
        log << "   Exact full-MME reliability requires float64 matrices; promoting float32 GRM to float64 for this "
               "small run.\n";
    return DenseReliabilityRoute::FULL_MME;
}

namespace {

template <typename KMatrix>
ReliabilityStats select_and_run(const KMatrix& K, const std::vector<int>& idx, const Eigen::MatrixXd& X, double h2,
                                double sigma_e2, DenseReliabilityMethod method, int block_size, Logger& log) {
    // The precision is read from the matrix type, so the flag cannot disagree with the K that is
    // passed on.
    const bool single = std::is_same<KMatrix, Eigen::MatrixXf>::value;
    switch (choose_dense_reliability_route(K.rows(), X.cols(), method, single, block_size, log)) {
        case DenseReliabilityRoute::FULL_MME:
            return computeDenseSingleReliabilityFullMME(K, idx, X, h2, sigma_e2, log);
        case DenseReliabilityRoute::OBSERVED_EXACT:
            return computeDenseSingleReliabilityObservedExact(K, idx, X, h2, sigma_e2, block_size, log);
        // The chooser has already logged why nothing is computed, so this path adds no message.
        case DenseReliabilityRoute::NONE: break;
    }
    // The same default record is what finish_reliability_record returns when a PEV is NaN, so
    // callers can treat "not run" and "failed" alike.
    return ReliabilityStats{};
}

}  // namespace

ReliabilityStats computeDenseSingleReliabilitySelected(const Eigen::MatrixXf& K, const std::vector<int>& idx,
                                                       const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                       DenseReliabilityMethod method, int block_size, Logger& log) {
    return select_and_run(K, idx, X, h2, sigma_e2, method, block_size, log);
}

ReliabilityStats computeDenseSingleReliabilitySelected(const Eigen::MatrixXd& K, const std::vector<int>& idx,
                                                       const Eigen::MatrixXd& X, double h2, double sigma_e2,
                                                       DenseReliabilityMethod method, int block_size, Logger& log) {
    return select_and_run(K, idx, X, h2, sigma_e2, method, block_size, log);
}

}  // namespace quennix
