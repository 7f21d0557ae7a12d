#include "reml_multi/pcg_slq_evaluation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/block_pcg.h"
#include "numerics/jitter.h"
#include "numerics/lanczos.h"
#include "numerics/logdet.h"
#include "numerics/vector_moments.h"
#include "reml_multi/pcg_slq_operators.h"
#include "reml_multi/pcg_slq_probes.h"

namespace quennix {

namespace {

constexpr double S_RIDGE_FACTOR = 1e-10;
constexpr double LOG_FLOOR = 1e-12;
constexpr double SCORE_TARGET_SHARE = 0.15;
constexpr double SCORE_TARGET_MIN = 1e-3;
constexpr double SOLVE_BOUND_MIN = 1e-4;
constexpr double SOLVE_BOUND_FACTOR = 10.0;
constexpr int MIN_PROBES = 5;
// Probes are run side by side in blocks, so every kernel pass serves a block
// (BLAS level 3); a wider block spreads the cost of streaming each kernel
// through the product over more columns. The dozen or so n x width working
// blocks (doubles) are held to about a tenth of the kernels' own storage, and
// the width is a multiple of 32 so the BLAS threads get whole column panels.
constexpr double BLOCK_MEMORY_SHARE = 0.1;
constexpr double WORKING_BLOCKS = 12.0;
constexpr int BLOCK_STEP = 32;
constexpr int MAX_BLOCK = 192;

int probe_block_width(Eigen::Index n, int K, std::size_t kernel_scalar_bytes) {
    const double fit = BLOCK_MEMORY_SHARE * K * static_cast<double>(n) * static_cast<double>(kernel_scalar_bytes) /
                       (WORKING_BLOCKS * sizeof(double));
    const double steps = std::floor(fit / BLOCK_STEP);
    if (!(steps >= 1.0)) return BLOCK_STEP;
    return static_cast<int>(std::min<double>(steps * BLOCK_STEP, MAX_BLOCK));
}

template <typename KernelMatrix>
void check_shapes(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X, const Eigen::VectorXd& sigma,
                  Eigen::Index n) {
    if (sigma.size() != static_cast<Eigen::Index>(kernels.size()) + 1)
        throw std::invalid_argument("eval_multi_reml_pcg_slq: " + std::to_string(sigma.size()) +
                                    " variance components for " + std::to_string(kernels.size()) +
                                    " kernels and the residual");
    if (X.rows() != n)
        throw std::invalid_argument("eval_multi_reml_pcg_slq: the design has " + std::to_string(X.rows()) +
                                    " rows for " + std::to_string(n) + " records");
    for (const auto& K : kernels)
        if (K.rows() != n || K.cols() != n)
            throw std::invalid_argument("eval_multi_reml_pcg_slq: a kernel is not " + std::to_string(n) + " x " +
                                        std::to_string(n));
}

// Every column's solve ended within the bound (a NaN residual never does).
bool solved_within(const BlockPCGInfo& info, std::size_t first, std::size_t count, double bound) {
    for (std::size_t j = first; j < first + count; ++j)
        if (!(info.relres[j] <= bound)) return false;
    return true;
}

// What every part of the evaluation needs from the fixed effects.
struct FixedPart {
    Eigen::MatrixXd VinvX;           // V^-1 X, n x p
    Eigen::LDLT<Eigen::MatrixXd> S;  // X'V^-1 X, ridged
    double logdet_S = 0.0;
    Eigen::VectorXd Py;
    double yPy = 0.0;

    // P B from B's solution U = V^-1 B: U - V^-1 X S^-1 X'U.
    Eigen::MatrixXd project(const Eigen::MatrixXd& X, const Eigen::MatrixXd& U) const {
        return U - VinvX * S.solve(X.transpose() * U);
    }
};

// V^-1 X and P y from one block solve of [X, r], r the least-squares residual
// of y on X: P y = P r (P X = 0), and r is free of the large multiples of the
// columns of X that y may carry, whose solver error would swamp y'Py. The
// quadratic forms come from W'U + U'(W - V U), which is off from W'V^-1 W
// only by R'V^-1 R, second order in the solver residual R.
template <typename KernelMatrix>
bool solve_fixed_part(const MultiKernelCovariance<KernelMatrix>& V, const BlockOperator& A, const BlockOperator& M,
                      const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int maxit, double tol, double bound,
                      FixedPart& fx) {
    const Eigen::Index n = X.rows(), p = X.cols();
    Eigen::MatrixXd W(n, p + 1);
    W.leftCols(p) = X;
    W.col(p) = y - X * X.colPivHouseholderQr().solve(y);
    Eigen::MatrixXd U;
    const BlockPCGInfo info = pcg_solve_multi_rhs(A, M, W, U, maxit, tol);
    if (!solved_within(info, 0, static_cast<std::size_t>(p + 1), bound)) return false;
    Eigen::MatrixXd R;
    V.apply(U, R);
    R = W - R;
    Eigen::MatrixXd gram = W.transpose() * U + U.transpose() * R;
    gram = (0.5 * (gram + gram.transpose())).eval();

    Eigen::MatrixXd S = gram.topLeftCorner(p, p);
    S.diagonal().array() += S_RIDGE_FACTOR * std::max(S.diagonal().cwiseAbs().mean(), 1.0);
    fx.S.compute(S);
    if (!ldlt_factor_ok(fx.S)) return false;
    const Eigen::VectorXd g = gram.col(p).head(p);
    const Eigen::VectorXd beta = fx.S.solve(g);
    fx.Py = U.col(p) - U.leftCols(p) * beta;
    fx.yPy = gram(p, p) - g.dot(beta);
    fx.logdet_S = logDet_fast(fx.S);
    fx.VinvX = U.leftCols(p);
    return std::isfinite(fx.yPy) && std::isfinite(fx.logdet_S);
}

// The running estimates over the probes done, in probe order.
struct ProbeTally {
    int done = 0;
    double ld_mean = 0.0;  // Welford over the per-probe log|V| estimates
    double ld_M2 = 0.0;
    OnlineVectorMoments traces;
    Eigen::VectorXd score;
    bool stopped = false;
    bool cap_reached = false;
    bool tested = false;  // a test has failed: last_error and last_target hold its figures
    double last_error = 0.0;
    double last_target = 0.0;

    explicit ProbeTally(int d) : traces(d) {}

    void add_log_det(double ld) {
        ++done;
        const double delta = ld - ld_mean;
        ld_mean += delta / done;
        ld_M2 += delta * (ld - ld_mean);
    }
};

// Where the next block of probes ends. With derivatives the blocks end on
// test points: the first at the first test, later ones where the last failed
// test's error, shrinking like 1/sqrt(probes), would meet its target. The
// result never depends on the blocks: each probe's figures are its own, and
// the tests run probe by probe in order.
int block_end(const ProbeTally& tally, const MultiPCGSLQProbePlan& plan, bool derivatives, int total, int max_block) {
    const int c = tally.done;
    if (!derivatives) return std::min(total, c + max_block);
    int end = plan.next_test_point(c + 1);
    if (tally.tested && tally.last_target > 0.0) {
        const double ratio = tally.last_error / tally.last_target;
        const double wanted = std::ceil(static_cast<double>(c) * ratio * ratio);
        if (wanted > end) end = plan.next_test_point(static_cast<int>(std::min<double>(wanted, c + max_block)));
    }
    return std::min({end, c + max_block, plan.cap});
}

}  // namespace

template <typename KernelMatrix>
MultiPCGSLQEval eval_multi_reml_pcg_slq(const std::vector<KernelMatrix>& kernels, const Eigen::MatrixXd& X,
                                        const Eigen::VectorXd& y, const Eigen::VectorXd& sigma, int min_probes,
                                        int lanczos_steps, int pcg_maxit, double pcg_tol, std::uint64_t probe_seed,
                                        SLQProbeDist probe_dist, bool need_derivatives, int probe_hint,
                                        SLQLogDetMemo* memo) {
    MultiPCGSLQEval result;
    const Eigen::Index n = y.size(), p = X.cols();
    const int K = static_cast<int>(kernels.size());
    if (n < 1 || p < 1) return result;
    check_shapes(kernels, X, sigma, n);

    const MultiKernelCovariance<KernelMatrix> V(kernels, sigma);
    const Eigen::VectorXd d = V.jacobi_diagonal();
    const BlockOperator A = V.block_operator();
    const BlockOperator M = make_jacobi_block_preconditioner(d);
    const double bound = std::max(SOLVE_BOUND_MIN, SOLVE_BOUND_FACTOR * pcg_tol);

    FixedPart fx;
    if (!solve_fixed_part(V, A, M, X, y, pcg_maxit, pcg_tol, bound, fx)) return result;

    // G = [K_0 Py, ..., K_{K-1} Py, Py]; its solve shares the first probe block.
    Eigen::MatrixXd G;
    Eigen::VectorXd q;
    if (need_derivatives) {
        G.resize(n, K + 1);
        Eigen::VectorXd column;
        for (int k = 0; k < K; ++k) {
            kernel_product(kernels[static_cast<std::size_t>(k)], fx.Py, column);
            G.col(k) = column;
        }
        G.col(K) = fx.Py;
        q = G.transpose() * fx.Py;
    }

    const MultiPCGSLQProbePlan plan = multi_pcg_slq_probe_plan(min_probes);
    const int total = need_derivatives ? plan.cap : std::max({MIN_PROBES, min_probes, probe_hint});
    const double abs_sum = sigma.cwiseAbs().sum();
    const double log_floor = abs_sum > 1.0 ? abs_sum * LOG_FLOOR : LOG_FLOOR;
    ProbeTally tally(need_derivatives ? K + 1 : 0);
    int probe_solves = 0, unconverged = 0;
    const int max_block = probe_block_width(n, K, sizeof(typename KernelMatrix::Scalar));
    const bool memo_here =
        memo != nullptr && memo->sigma.size() == sigma.size() && (memo->sigma.array() == sigma.array()).all();
    const int reusable = memo_here ? static_cast<int>(memo->log_dets.size()) : 0;
    std::vector<double> log_dets;

    try {
        while (!tally.stopped) {
            const int first = tally.done;
            const int end = block_end(tally, plan, need_derivatives, total, max_block);
            const int width = end - first;
            // Lanczos runs only for the probes the memo does not hold; without
            // derivatives a block the memo holds whole needs no probes at all.
            const int fresh_from = std::clamp(reusable - first, 0, width);
            Eigen::MatrixXd Z;
            if (need_derivatives || fresh_from < width) {
                Z.resize(n, width);
                for (int j = 0; j < width; ++j) Z.col(j) = multi_pcg_slq_probe(n, probe_seed, first + j, probe_dist);
            }
            std::vector<SLQProbe> rules;
            if (fresh_from == 0)
                rules = lanczos_probe_block_operator(A, Z, lanczos_steps);
            else if (fresh_from < width)
                rules = lanczos_probe_block_operator(A, Z.rightCols(width - fresh_from), lanczos_steps);

            // Hutchinson samples t_k = z'K_k P z (t_K = z'P z), one column per probe.
            Eigen::MatrixXd samples;
            std::vector<char> converged(static_cast<std::size_t>(width), 1);
            if (need_derivatives) {
                const bool with_G = first == 0;
                const Eigen::Index g_cols = with_G ? K + 1 : 0;
                Eigen::MatrixXd rhs(n, g_cols + width);
                if (with_G) rhs.leftCols(g_cols) = G;
                rhs.rightCols(width) = Z;
                Eigen::MatrixXd U;
                const BlockPCGInfo info = pcg_solve_multi_rhs(A, M, rhs, U, pcg_maxit, pcg_tol);
                if (with_G) {
                    if (!solved_within(info, 0, static_cast<std::size_t>(g_cols), bound)) return MultiPCGSLQEval{};
                    const Eigen::MatrixXd PG = fx.project(X, U.leftCols(g_cols));
                    const Eigen::MatrixXd ai = 0.5 * G.transpose() * PG;
                    result.ai = 0.5 * (ai + ai.transpose());
                }
                for (int j = 0; j < width; ++j)
                    converged[static_cast<std::size_t>(j)] = info.converged[static_cast<std::size_t>(g_cols + j)];
                const Eigen::MatrixXd PZ = fx.project(X, U.rightCols(width));
                samples.resize(K + 1, width);
                Eigen::MatrixXd KPZ;
                for (int k = 0; k < K; ++k) {
                    kernel_block_product(kernels[static_cast<std::size_t>(k)], PZ, KPZ);
                    samples.row(k) = Z.cwiseProduct(KPZ).colwise().sum();
                }
                samples.row(K) = Z.cwiseProduct(PZ).colwise().sum();
            }

            for (int j = 0; j < width && !tally.stopped; ++j) {
                const double ld = j < fresh_from
                                      ? memo->log_dets[static_cast<std::size_t>(first + j)]
                                      : slq_probe_log_det(rules[static_cast<std::size_t>(j - fresh_from)], log_floor);
                tally.add_log_det(ld);
                log_dets.push_back(ld);
                const int c = tally.done;
                if (!need_derivatives) {
                    tally.stopped = c == total;
                    continue;
                }
                tally.traces.add(samples.col(j));
                ++probe_solves;
                if (!converged[static_cast<std::size_t>(j)]) ++unconverged;
                tally.score = 0.5 * (q - tally.traces.mean);
                if (!plan.is_test_point(c)) continue;
                const double target = std::max(
                    SCORE_TARGET_SHARE * tally.score.norm() / std::sqrt(static_cast<double>(K + 1)), SCORE_TARGET_MIN);
                const Eigen::VectorXd se = tally.traces.se();
                const double error = se.size() > 0 ? 0.5 * se.maxCoeff() : 0.0;
                if (target >= error) {
                    tally.stopped = true;
                } else if (c == plan.cap) {
                    tally.cap_reached = true;
                    tally.stopped = true;
                } else {
                    tally.tested = true;
                    tally.last_error = error;
                    tally.last_target = target;
                }
            }
        }
    } catch (...) {
        // Whatever fails inside the probe loop (a Lanczos rule that cannot be
        // formed, an allocation) fails the evaluation, not the fit.
        return MultiPCGSLQEval{};
    }

    const int c = tally.done;
    if (memo != nullptr && (!memo_here || log_dets.size() > memo->log_dets.size())) {
        memo->sigma = sigma;
        memo->log_dets = std::move(log_dets);
    }
    result.ok = true;
    result.logL = -0.5 * (fx.logdet_S + fx.yPy + tally.ld_mean);
    result.Py = std::move(fx.Py);
    result.probes_used = c;
    result.probe_cap_reached = tally.cap_reached;
    result.mc_logL_se = c > 1 ? 0.5 * std::sqrt(std::max(tally.ld_M2 / (c - 1), 0.0) / c) : 0.0;
    result.probe_solves = probe_solves;
    result.probe_solves_unconverged = unconverged;
    if (need_derivatives) {
        const Eigen::VectorXd se = tally.traces.se();
        result.mc_score_se_max = se.size() > 0 ? 0.5 * se.maxCoeff() : 0.0;
        result.score = std::move(tally.score);
    }
    return result;
}

template MultiPCGSLQEval eval_multi_reml_pcg_slq<Eigen::MatrixXf>(const std::vector<Eigen::MatrixXf>&,
                                                                  const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                                                  const Eigen::VectorXd&, int, int, int, double,
                                                                  std::uint64_t, SLQProbeDist, bool, int,
                                                                  SLQLogDetMemo*);
template MultiPCGSLQEval eval_multi_reml_pcg_slq<Eigen::MatrixXd>(const std::vector<Eigen::MatrixXd>&,
                                                                  const Eigen::MatrixXd&, const Eigen::VectorXd&,
                                                                  const Eigen::VectorXd&, int, int, int, double,
                                                                  std::uint64_t, SLQProbeDist, bool, int,
                                                                  SLQLogDetMemo*);

}  // namespace quennix
