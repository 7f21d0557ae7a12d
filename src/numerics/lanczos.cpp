/*
 * Builds quadrature rules for a matrix known only through its products, and evaluates
 * log-determinant terms from them. A probe is normalised by start_of_probe, driven through the
 * three-term recurrence by lanczos_run, or with others side by side by lanczos_block_run, and the
 * resulting alpha and beta go to rule_from_tridiagonal for the eigensolve. The exported wrappers
 * add only the source of the probes and the failure text. Nothing is kept between calls, so a
 * finished rule can be evaluated by slq_probe_log_det at any floor without calling the operator
 * again.
 */
#include "numerics/lanczos.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace quennix {

namespace {

// Tested before the residual is divided by its norm. A NaN norm compares false and the run goes
// on, which is harmless because the NaN reaches T and is refused there.
constexpr double BREAKDOWN = 1e-30;

// z2 and the start vector q1 = z / ||z|| (a norm that is not positive taken as 1).
void start_of_probe(const Eigen::Ref<const Eigen::VectorXd>& z, Eigen::Index n, Eigen::Ref<Eigen::VectorXd> q, double& z2) {
    // A zero probe stays a zero vector with z2 = 1; a linear operator then gives alpha = 0 and an
    // immediate breakdown, so the rule is the single node 0 with weight 1. A probe holding NaN
    // also takes the fallback, and its NaN carries on into T.
    const double s = n > 0 ? z.squaredNorm() : 0.0;
    double norm = 1.0;
    z2 = 1.0;
    if (s > 0.0) {
        norm = std::sqrt(s);
        z2 = s;
    }
    q = z * (1.0 / norm);
}

// The Gauss rule of the m x m leading block of the tridiagonal (alpha, beta).
SLQProbe rule_from_tridiagonal(const Eigen::Ref<const Eigen::VectorXd>& alpha,
                               const Eigen::Ref<const Eigen::VectorXd>& beta, int m, double z2,
                               const char* eig_failure) {
    SLQProbe rule;
    rule.z2 = z2;
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(m, m);
    for (int i = 0; i < m; ++i) T(i, i) = alpha[i];
    // Only the first m - 1 betas are read, so the negligible one stored at a breakdown stays out
    // of T.
    for (int i = 0; i + 1 < m; ++i) T(i, i + 1) = T(i + 1, i) = beta[i];
    // A NaN or Inf from the operator has no quadrature rule; never pass it on as one.
    if (!T.allFinite()) throw std::runtime_error(eig_failure);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(T, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success || !es.eigenvalues().allFinite()) throw std::runtime_error(eig_failure);
    rule.nodes = es.eigenvalues();
    // The start vector is the first basis vector of T, hence row 0; squaring removes the arbitrary
    // sign of each eigenvector. For T = [2 1; 1 2] the nodes are 1 and 3 with weights 0.5 each.
    rule.weights = es.eigenvectors().row(0).transpose().array().square();
    return rule;
}

void check_run(int steps, Eigen::Index z_size, Eigen::Index n) {
    if (steps < 1) throw std::invalid_argument("Lanczos quadrature: steps must be at least 1");
    if (z_size != n) throw std::invalid_argument("Lanczos quadrature: probe length differs from n");
}

SLQProbe lanczos_run(const VectorOperator& op, Eigen::Index n, const Eigen::VectorXd& z, int steps,
                     const char* eig_failure) {
    check_run(steps, z.size(), n);
    double z2 = 1.0;
    Eigen::VectorXd q(n);
    start_of_probe(z, n, q, z2);
    Eigen::VectorXd q_prev = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd alpha = Eigen::VectorXd::Zero(steps);
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(steps > 1 ? steps - 1 : 0);

    int m = steps;
    for (int j = 0; j < steps; ++j) {
        // From the second step on, w still holds the previous residual here, so op has to
        // overwrite it, not add to it.
        op(q, w);
        if (w.size() != n)
            throw std::logic_error("Lanczos quadrature: operator returned " + std::to_string(w.size()) +
                                   " entries, expected " + std::to_string(n));
        if (j > 0) w.noalias() -= beta[j - 1] * q_prev;
        alpha[j] = q.dot(w);
        w.noalias() -= alpha[j] * q;
        const double b = w.norm();
        // The last step needs only its alpha; beta has steps - 1 entries, so storing b here would
        // run past its end.
        if (j == steps - 1) break;
        beta[j] = b;
        if (b <= BREAKDOWN) {
            // The steps done so far already form a complete rule. With the identity as operator, w
            // is zero after the first step, so m = 1 and the rule is node 1 with weight 1.
            m = j + 1;
            break;
        }
        // The current vector must move to q_prev before q is overwritten; the swap does it without
        // copying entries.
        q_prev.swap(q);
        q = w * (1.0 / b);
    }
    return rule_from_tridiagonal(alpha, beta, m, z2, eig_failure);
}

// Every column of Z runs the recurrence of lanczos_run; one block product per
// step serves them all. A probe that breaks down is frozen (its column zeroed,
// so the shared product wastes nothing on it).
std::vector<SLQProbe> lanczos_block_run(const BlockOperator& op, const Eigen::MatrixXd& Z, int steps,
                                        const char* eig_failure) {
    const Eigen::Index rows = Z.rows();
    const Eigen::Index k = Z.cols();
    // No probes gives no rules, even when steps is invalid, since this return comes first.
    if (k == 0) return {};
    if (steps < 1) throw std::invalid_argument("Lanczos quadrature: steps must be at least 1");
    // W starts without a size, so the operator has to give it one; the check after the call holds
    // it to rows x k.
    Eigen::MatrixXd Q(rows, k), Q_prev = Eigen::MatrixXd::Zero(rows, k), W;
    std::vector<double> z2(static_cast<std::size_t>(k));
    for (Eigen::Index p = 0; p < k; ++p) start_of_probe(Z.col(p), rows, Q.col(p), z2[static_cast<std::size_t>(p)]);
    Eigen::MatrixXd alpha = Eigen::MatrixXd::Zero(steps, k);
    Eigen::MatrixXd beta = Eigen::MatrixXd::Zero(steps > 1 ? steps - 1 : 0, k);
    std::vector<int> length(static_cast<std::size_t>(k), steps);
    std::vector<char> active(static_cast<std::size_t>(k), 1);

    Eigen::Index n_active = k;
    // Once every probe has broken down the loop ends, sparing the remaining block products.
    for (int j = 0; j < steps && n_active > 0; ++j) {
        op(Q, W);
        if (W.rows() != rows || W.cols() != k)
            throw std::logic_error("Lanczos quadrature: block operator returned a " + std::to_string(W.rows()) +
                                   " x " + std::to_string(W.cols()) + " block, expected " + std::to_string(rows) +
                                   " x " + std::to_string(k));
        for (Eigen::Index p = 0; p < k; ++p) {
            if (!active[static_cast<std::size_t>(p)]) continue;
            auto w = W.col(p);
            if (j > 0) w.noalias() -= beta(j - 1, p) * Q_prev.col(p);
            alpha(j, p) = Q.col(p).dot(w);
            w.noalias() -= alpha(j, p) * Q.col(p);
            const double b = w.norm();
            // Moves on to the next column instead of leaving the loop, because the other active
            // probes still need their last alpha.
            if (j == steps - 1) continue;
            beta(j, p) = b;
            if (b <= BREAKDOWN) {
                length[static_cast<std::size_t>(p)] = j + 1;
                active[static_cast<std::size_t>(p)] = 0;
                --n_active;
                Q.col(p).setZero();
                continue;
            }
            // Copied column by column, not swapped as whole blocks, so that frozen columns are
            // left alone.
            Q_prev.col(p) = Q.col(p);
            Q.col(p) = w * (1.0 / b);
        }
    }

    std::vector<SLQProbe> rules;
    rules.reserve(static_cast<std::size_t>(k));
    for (Eigen::Index p = 0; p < k; ++p)
        rules.push_back(rule_from_tridiagonal(alpha.col(p), beta.col(p), length[static_cast<std::size_t>(p)],
                                              z2[static_cast<std::size_t>(p)], eig_failure));
    return rules;
}

}  // namespace

// The floor must be positive for the log to stay finite: with floor 1e-10, a node of -3e-17 counts
// as log(1e-10), about -23.03. With z2 = 4, nodes 1 and 3 and weights 0.5 each, the result is 4 *
// 0.5 * log 3, about 2.197.
double slq_probe_log_det(const SLQProbe& rule, double floor) {
    double sum = 0.0;
    for (Eigen::Index i = 0; i < rule.nodes.size(); ++i)
        sum += rule.weights[i] * std::log(std::max(floor, rule.nodes[i]));
    return rule.z2 * sum;
}

// The dimension is taken from z itself, so the length check cannot fail here.
SLQProbe lanczos_one_probe_operator(const VectorOperator& op, const Eigen::VectorXd& z, int steps) {
    return lanczos_run(op, z.size(), z, steps, "multi PCG-SLQ: Lanczos tridiagonal eigensolve failed");
}

// A probe whose length is not n is refused with std::invalid_argument before op is called.
SLQProbe lanczos_one_probe_dense_op(const VectorOperator& op, int n, const Eigen::VectorXd& z, int steps) {
    return lanczos_run(op, n, z, steps, "SLQ: eig(T) failed");
}

std::vector<SLQProbe> slq_precompute_dense_op(int n, int probes, int steps, std::uint64_t seed,
                                              const VectorOperator& op) {
    std::vector<SLQProbe> rules;
    rules.reserve(probes > 0 ? static_cast<std::size_t>(probes) : 0);
    // A probe count of zero or less skips the loop and returns an empty set.
    for (int p = 0; p < probes; ++p) {
        const Eigen::VectorXd z = rademacher_vec(n, seed, p);
        rules.push_back(lanczos_one_probe_dense_op(op, n, z, steps));
    }
    return rules;
}

std::vector<SLQProbe> slq_precompute_dense_block_op(int n, int probes, int steps, std::uint64_t seed,
                                                    const BlockOperator& op) {
    const int k = std::max(probes, 0);
    if (k == 0) return {};
    // Checked before the probes are drawn, so an invalid request costs no draws.
    if (steps < 1) throw std::invalid_argument("Lanczos quadrature: steps must be at least 1");
    const Eigen::Index rows = std::max(n, 0);
    Eigen::MatrixXd Z(rows, k);
    // Drawn with the same n, seed and index as in slq_precompute_dense_op, which is what makes the
    // two probe sets match column for rule.
    for (int p = 0; p < k; ++p) Z.col(p) = rademacher_vec(n, seed, p);
    return lanczos_block_run(op, Z, steps, "SLQ: eig(T) failed");
}

std::vector<SLQProbe> lanczos_probe_block_operator(const BlockOperator& op, const Eigen::MatrixXd& Z, int steps) {
    return lanczos_block_run(op, Z, steps, "multi PCG-SLQ: Lanczos tridiagonal eigensolve failed");
}

}  // namespace quennix
