#pragma once
// Exact REML evaluation of V = sum_k sigma_k K_k + sigma_K I through a dense
// Cholesky factor of V (LAPACK): the log-likelihood
//   logL = -(log|V| + log|X' V^-1 X| + y' P y) / 2   (no 2 pi term),
// and on request the exact score and average-information (AI) matrix.
#include <Eigen/Dense>

#include <vector>

#include "numerics/dense_cholesky.h"
#include "reml_multi/multi_reml_records.h"

namespace quennix {

// V as a full n x n matrix (n from the first kernel).
Eigen::MatrixXd build_multi_reml_V(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& sigma);

// The lower triangle of V written into V (resized to n x n when needed); the
// strict upper triangle is left as it was.
void fill_multi_reml_V_lower(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& sigma,
                             Eigen::MatrixXd& V);

// From the dense projection P (both triangles) and P y: score_i =
// (y'P K_i P y - tr(P K_i)) / 2 with K_K = I, and AI_ij = y'P K_i P K_j P y / 2,
// symmetric to the last bit. Kernels must be symmetric n x n. Always true.
bool compute_multi_reml_score_AI(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& P,
                                 const Eigen::VectorXd& Py, Eigen::VectorXd& score, Eigen::MatrixXd& AI);

// Kernels by address, for models whose kernels are not held in one list.
using MultiREMLKernelRefs = std::vector<const Eigen::MatrixXd*>;

void fill_multi_reml_V_lower(const MultiREMLKernelRefs& kernels, const Eigen::VectorXd& sigma, Eigen::MatrixXd& V);
bool compute_multi_reml_score_AI(const MultiREMLKernelRefs& kernels, const Eigen::MatrixXd& P,
                                 const Eigen::VectorXd& Py, Eigen::VectorXd& score, Eigen::MatrixXd& AI);

// The evaluation of one fit: keeps references to the kernels, X and y (which
// must outlive it) and one n x n matrix that serves as V, its LAPACK factor and
// P in turn, reused from call to call.
class MultiREMLExactEvaluator {
public:
    MultiREMLExactEvaluator(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                            const Eigen::VectorXd& y);
    MultiREMLExactEvaluator(MultiREMLKernelRefs kernels, const Eigen::MatrixXd& X, const Eigen::VectorXd& y);

    // Not ok (logL -inf) when V is not positive definite even with a ridge of
    // 1e-1. Without want_ai a failure of the projection also gives not ok; with
    // want_ai it is thrown (NumericalFailure), as the fit cannot go on.
    MultiREMLEvalCommon operator()(const Eigen::VectorXd& sigma, bool want_ai);

private:
    // V at sigma factorised into factor_, with the ridges 1e-10, 1e-9, ...,
    // 1e-1 tried in turn after a failure.
    bool factor_V(const Eigen::VectorXd& sigma);

    MultiREMLKernelRefs kernels_;
    const Eigen::MatrixXd& X_;
    const Eigen::VectorXd& y_;
    Eigen::MatrixXd storage_;  // the n x n matrix while factor_ does not hold it
    LapackLLT factor_;
};

// One evaluation with a fresh evaluator.
MultiREMLEvalCommon eval_multi_reml_exact(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                          const Eigen::VectorXd& y, const Eigen::VectorXd& sigma, bool want_ai);

}  // namespace quennix
