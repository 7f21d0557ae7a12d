#include "numerics/lanczos.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quennix {

namespace {

constexpr double BREAKDOWN = 1e-30;

SLQProbe lanczos_run(const VectorOperator& op, Eigen::Index n, const Eigen::VectorXd& z, int steps,
                     const char* eig_failure) {
    if (steps < 1) throw std::invalid_argument("Lanczos quadrature: steps must be at least 1");
    if (z.size() != n) throw std::invalid_argument("Lanczos quadrature: probe length differs from n");

    SLQProbe rule;
    const double s = n > 0 ? z.squaredNorm() : 0.0;
    double norm = 1.0;
    if (s > 0.0) {
        norm = std::sqrt(s);
        rule.z2 = s;
    }
    Eigen::VectorXd q = z * (1.0 / norm);
    Eigen::VectorXd q_prev = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd alpha = Eigen::VectorXd::Zero(steps);
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(steps > 1 ? steps - 1 : 0);

    int m = steps;
    for (int j = 0; j < steps; ++j) {
        op(q, w);
        if (w.size() != n)
            throw std::logic_error("Lanczos quadrature: operator returned " + std::to_string(w.size()) +
                                   " entries, expected " + std::to_string(n));
        if (j > 0) w.noalias() -= beta[j - 1] * q_prev;
        alpha[j] = q.dot(w);
        w.noalias() -= alpha[j] * q;
        const double b = w.norm();
        if (j == steps - 1) break;
        beta[j] = b;
        if (b <= BREAKDOWN) {
            m = j + 1;
            break;
        }
        q_prev.swap(q);
        q = w * (1.0 / b);
    }

    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(m, m);
    for (int i = 0; i < m; ++i) T(i, i) = alpha[i];
    for (int i = 0; i + 1 < m; ++i) T(i, i + 1) = T(i + 1, i) = beta[i];
    // A NaN or Inf from the operator has no quadrature rule; never pass it on as one.
    if (!T.allFinite()) throw std::runtime_error(eig_failure);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(T, Eigen::ComputeEigenvectors);
    if (es.info() != Eigen::Success || !es.eigenvalues().allFinite()) throw std::runtime_error(eig_failure);
    rule.nodes = es.eigenvalues();
    rule.weights = es.eigenvectors().row(0).transpose().array().square();
    return rule;
}

}  // namespace

SLQProbe lanczos_one_probe_operator(const VectorOperator& op, const Eigen::VectorXd& z, int steps) {
    return lanczos_run(op, z.size(), z, steps, "multi PCG-SLQ: Lanczos tridiagonal eigensolve failed");
}

SLQProbe lanczos_one_probe_dense_op(const VectorOperator& op, int n, const Eigen::VectorXd& z, int steps) {
    return lanczos_run(op, n, z, steps, "SLQ: eig(T) failed");
}

std::vector<SLQProbe> slq_precompute_dense_op(int n, int probes, int steps, std::uint64_t seed,
                                              const VectorOperator& op) {
    std::vector<SLQProbe> rules;
    rules.reserve(probes > 0 ? static_cast<std::size_t>(probes) : 0);
    for (int p = 0; p < probes; ++p) {
        const Eigen::VectorXd z = rademacher_vec(n, seed, p);
        rules.push_back(lanczos_one_probe_dense_op(op, n, z, steps));
    }
    return rules;
}

}  // namespace quennix
