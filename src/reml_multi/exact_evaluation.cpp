/*
 * Evaluates the REML log-likelihood at given variance components and, on request, its score and AI
 * matrix. The evaluator fills the lower triangle of V, factorises it with growing ridges if
 * needed, and applies the projection P to y. For the derivatives it then overwrites the factor
 * with the dense P and passes that to the score code. One matrix buffer plays all these roles in
 * turn, so the order of release, inversion and refill matters.
 */
#include "reml_multi/exact_evaluation.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "numerics/dense_cholesky.h"
#include "numerics/logdet.h"
#include "numerics/parallel_threshold.h"
#include "numerics/reml_projection.h"

namespace quennix {

namespace {

// Only addresses are collected, so the list must not outlive the kernels or a resize of their
// vector.
MultiREMLKernelRefs kernel_refs(const std::vector<Eigen::MatrixXd>& kernels) {
    MultiREMLKernelRefs refs;
    for (const Eigen::MatrixXd& K : kernels) refs.push_back(&K);
    return refs;
}

}  // namespace

void fill_multi_reml_V_lower(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& sigma,
                             Eigen::MatrixXd& V) {
    fill_multi_reml_V_lower(kernel_refs(kernels), sigma, V);
}

// sigma holds K + 1 entries, the last being the residual variance. At least one kernel is
// required, because the size and the first term come from kernel 0.
void fill_multi_reml_V_lower(const MultiREMLKernelRefs& kernels, const Eigen::VectorXd& sigma, Eigen::MatrixXd& V) {
    const Eigen::Index n = kernels.front()->rows();
    const int K = static_cast<int>(kernels.size());
    if (V.rows() != n || V.cols() != n) V.resize(n, n);
    // Columns are independent, so the result does not depend on the thread count.
#pragma omp parallel for schedule(dynamic, 32) if (n * n >= PARALLEL_MIN_ITEMS)
    for (Eigen::Index j = 0; j < n; ++j) {
        const Eigen::Index len = n - j;
        auto col = V.col(j).tail(len);
        col.noalias() = sigma[0] * kernels[0]->col(j).tail(len);
        for (int k = 1; k < K; ++k) col.noalias() += sigma[k] * kernels[static_cast<std::size_t>(k)]->col(j).tail(len);
        // The segment starts at row j, so its first entry is the diagonal V(j, j), the only place
        // where the residual identity contributes.
        col[0] += sigma[K];
    }
}

Eigen::MatrixXd build_multi_reml_V(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& sigma) {
    const Eigen::Index n = kernels.front().rows();
    const int K = static_cast<int>(kernels.size());
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(n, n);
    for (int k = 0; k < K; ++k) V.noalias() += sigma[k] * kernels[static_cast<std::size_t>(k)];
    V.diagonal().array() += sigma[K];
    return V;
}

namespace {

// The first attempt has no ridge; the ten retries run from 1e-10 up to 1e-10 * 10^9 = 1e-1.
constexpr double FIRST_JITTER = 1e-10;
constexpr double JITTER_GROWTH = 10.0;
constexpr int JITTER_TRIES = 10;

// sum_ij K_ij P_ij for symmetric K and P: per-column sums first, then one sum
// in column order, so the thread count cannot change it.
double trace_of_product(const Eigen::MatrixXd& Kmat, const Eigen::MatrixXd& P) {
    const Eigen::Index n = P.cols();
    Eigen::VectorXd column_sums(n);
#pragma omp parallel for schedule(static) if (n > 256)
    // Since tr(KP) = sum_ij K_ij P_ji, symmetry lets matching columns be multiplied, which avoids
    // forming the product KP.
    for (Eigen::Index j = 0; j < n; ++j) column_sums[j] = Kmat.col(j).dot(P.col(j));
    return column_sums.sum();
}

}  // namespace

bool compute_multi_reml_score_AI(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& P,
                                 const Eigen::VectorXd& Py, Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    return compute_multi_reml_score_AI(kernel_refs(kernels), P, Py, score, AI);
}

bool compute_multi_reml_score_AI(const MultiREMLKernelRefs& kernels, const Eigen::MatrixXd& P,
                                 const Eigen::VectorXd& Py, Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    const int K = static_cast<int>(kernels.size());
    const Eigen::Index n = Py.size();
    // Column k holds K_k P y; the last column is P y itself, since the residual's kernel is the
    // identity.
    Eigen::MatrixXd W(n, K + 1);
    Eigen::VectorXd traces(K + 1);
    for (int k = 0; k < K; ++k) {
        const Eigen::MatrixXd& Kk = *kernels[static_cast<std::size_t>(k)];
        traces[k] = trace_of_product(Kk, P);
        W.col(k).noalias() = Kk * Py;
    }
    traces[K] = P.trace();
    W.col(K) = Py;

    score.resize(K + 1);
    for (int i = 0; i <= K; ++i) score[i] = 0.5 * (W.col(i).dot(Py) - traces[i]);

    Eigen::MatrixXd PW(n, K + 1);
    // One product P W serves all entries of AI, since AI_ij is half of w_i' P w_j.
    PW.noalias() = P * W;
    const Eigen::MatrixXd A = 0.5 * (W.transpose() * PW);
    // Averaging with the transpose removes the rounding differences between the two triangles.
    AI = 0.5 * (A + A.transpose());
    return true;
}

MultiREMLExactEvaluator::MultiREMLExactEvaluator(const std::vector<Eigen::MatrixXd>& kernels,
                                                 const Eigen::MatrixXd& X, const Eigen::VectorXd& y)
    : MultiREMLExactEvaluator(kernel_refs(kernels), X, y) {}

MultiREMLExactEvaluator::MultiREMLExactEvaluator(MultiREMLKernelRefs kernels, const Eigen::MatrixXd& X,
                                                 const Eigen::VectorXd& y)
    : kernels_(std::move(kernels)), X_(X), y_(y) {
    if (kernels_.empty()) throw std::invalid_argument("MultiREMLExactEvaluator: no kernels");
}

bool MultiREMLExactEvaluator::factor_V(const Eigen::VectorXd& sigma) {
    // The n x n storage moves between storage_ and factor_, never copied.
    auto take_back = [this] {
        // A factor with rows still holds the buffer from an earlier call or attempt, so it has to
        // be handed back before V can be written again.
        if (factor_.rows() > 0) factor_.release(storage_);
    };
    double jitter = 0.0;
    for (int attempt = 0; attempt <= JITTER_TRIES; ++attempt) {
        take_back();
        // V is rebuilt for each attempt because factorising overwrites it. The ridges therefore do
        // not add up: the third attempt carries 1e-9 alone, not 1.1e-9.
        fill_multi_reml_V_lower(kernels_, sigma, storage_);
        if (attempt > 0) {
            jitter = attempt == 1 ? FIRST_JITTER : jitter * JITTER_GROWTH;
            storage_.diagonal().array() += jitter;
        }
        if (factor_.factorize(storage_)) return true;
    }
    take_back();
    return false;
}

MultiREMLEvalCommon MultiREMLExactEvaluator::operator()(const Eigen::VectorXd& sigma, bool want_ai) {
    MultiREMLEvalCommon result;
    if (!factor_V(sigma)) return result;

    // Trial points need only logL, so no inverse is formed, and an exception simply makes the
    // point not ok. The factor keeps the buffer until the next call takes it back.
    if (!want_ai) {
        try {
            const POpChol P(&factor_, X_);
            const Eigen::VectorXd Py = P.apply(y_);
            result.logL = -0.5 * (logDet_fast(factor_) + logDet_fast(P.cholXtVinvX) + y_.dot(Py));
            result.ok = true;
        } catch (const std::exception&) {
            result = MultiREMLEvalCommon();
        }
        return result;
    }

    // With the AI the projection must exist: its failure ends the fit.
    Eigen::VectorXd Py;
    Eigen::MatrixXd VinvX, U;
    double logL = 0.0;
    try {
        const POpChol P(&factor_, X_);
        Py = P.apply(y_);
        logL = -0.5 * (logDet_fast(factor_) + logDet_fast(P.cholXtVinvX) + y_.dot(Py));
        // The projection object works through a pointer to factor_, so what the dense P needs is
        // copied out before the factor's storage is released.
        VinvX = P.VinvX;
        U = P.cholXtVinvX.solve(VinvX.transpose()).transpose();  // V^-1 X (X'V^-1X)^-1
    } catch (const NumericalFailure&) {
        // Passed on unchanged, while other runtime errors from the projection are converted below,
        // so that the caller sees one failure type.
        throw;
    } catch (const std::runtime_error& e) {
        throw NumericalFailure(e.what());
    }
    // P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1, formed in the factor's own storage.
    factor_.release(storage_);
    if (!cholesky_inverse_in_place(storage_)) throw NumericalFailure("V could not be inverted from its Cholesky factor");
    // The score code reads whole columns of P, so this update covers both triangles, not just the
    // lower one.
    storage_.noalias() -= U * VinvX.transpose();
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    if (!compute_multi_reml_score_AI(kernels_, storage_, Py, score, AI)) return result;
    result.logL = logL;
    result.ok = true;
    result.score = std::move(score);
    result.ai = std::move(AI);
    return result;
}

// Allocates the n x n matrix anew on each call, so it suits single evaluations; iterations should
// keep one evaluator.
MultiREMLEvalCommon eval_multi_reml_exact(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, const Eigen::VectorXd& sigma, bool want_ai) {
    MultiREMLExactEvaluator evaluator(kernels, X, y);
    return evaluator(sigma, want_ai);
}

}  // namespace quennix
