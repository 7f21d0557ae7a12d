#include "testday/dense_rr_score.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "numerics/dense_cholesky.h"
#include "numerics/kernel_products.h"
#include "numerics/single_threaded_blas.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace {

constexpr double AI_RIDGE = 1e-8;
// Column tiles of the n x n passes: their size follows n alone, so the sums do
// not depend on the thread count.
constexpr Eigen::Index SCORE_TILE = 64;
constexpr Eigen::Index LOW_RANK_TILE = 256;
constexpr Eigen::Index SCORE_THREADED_FROM = 512;

int blas_int(Eigen::Index size) {
    if (size > INT_MAX) throw std::length_error("compute_score_ai_test_day_rr_dense: size beyond BLAS's range");
    return static_cast<int>(size);
}

// The lower triangle of P -= U W' (U, W: n x p), one single-threaded dgemm per
// column tile, the tiles spread over the OpenMP team.
void subtract_low_rank_lower(Eigen::MatrixXd& P, const Eigen::MatrixXd& U, const Eigen::MatrixXd& W) {
    const Eigen::Index n = P.rows(), p = U.cols();
    if (n == 0 || p == 0) return;
    const int ld = blas_int(n), k = blas_int(p);
    const Eigen::Index tiles = (n + LOW_RANK_TILE - 1) / LOW_RANK_TILE;
    const SingleThreadedBlas tiles_on_openmp;
#pragma omp parallel for schedule(dynamic, 1) if (n > SCORE_THREADED_FROM)
    for (Eigen::Index t = 0; t < tiles; ++t) {
        const Eigen::Index j0 = t * LOW_RANK_TILE, width = std::min(LOW_RANK_TILE, n - j0);
        cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, blas_int(n - j0), blas_int(width), k, -1.0,
                    U.data() + j0, ld, W.data() + j0, ld, 1.0, P.data() + j0 + j0 * n, ld);
    }
}

// Phi' (P o Kr) Phi (b x b): the traces tr(P dV_t) of the genetic entries are
// sum_kl dK_kl times its entries.
Eigen::MatrixXd genetic_trace_matrix(const Eigen::MatrixXd& P, const RRRecordKinship& Kr, const Eigen::MatrixXd& Phi) {
    const Eigen::Index n = P.rows(), b = Phi.cols();
    Eigen::MatrixXd PhiT_PKr(b, n);  // Phi' (P o Kr), column by column
    const Eigen::MatrixXd PhiT = Phi.transpose();
    const Eigen::Index tiles = (n + SCORE_TILE - 1) / SCORE_TILE;
#pragma omp parallel if (n > SCORE_THREADED_FROM)
    {
        Eigen::MatrixXd product(n, SCORE_TILE);
#pragma omp for schedule(dynamic, 4)
        for (Eigen::Index t = 0; t < tiles; ++t) {
            const Eigen::Index j0 = t * SCORE_TILE, width = std::min(SCORE_TILE, n - j0);
            auto block = product.leftCols(width);
            Kr.columns(j0, width, block);
            block.array() *= P.middleCols(j0, width).array();
            PhiT_PKr.middleCols(j0, width).noalias() = PhiT * block;
        }
    }
    return PhiT_PKr * Phi;
}

// sum over animals of Phi_a' P_aa Phi_a, P_aa the block of the animal's records.
Eigen::MatrixXd pe_trace_matrix(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Phi,
                                const detail::RecordsByAnimal& by_animal) {
    const Eigen::Index b = Phi.cols();
    Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(b, b);
    Eigen::MatrixXd Phi_a, P_a;
    for (std::size_t a = 0; a + 1 < by_animal.start.size(); ++a) {
        const std::int64_t first = by_animal.start[a];
        const Eigen::Index k = by_animal.start[a + 1] - first;
        Phi_a.resize(k, b);
        P_a.resize(k, k);
        for (Eigen::Index u = 0; u < k; ++u) {
            const Eigen::Index i = by_animal.records[static_cast<std::size_t>(first + u)];
            Phi_a.row(u) = Phi.row(i);
            for (Eigen::Index v = 0; v < k; ++v) P_a(u, v) = P(i, by_animal.records[static_cast<std::size_t>(first + v)]);
        }
        sum.noalias() += Phi_a.transpose() * P_a * Phi_a;
    }
    return sum;
}

// One factor block of theta: for every factor entry, the column dV_t P y of W
// (from Z, where dV_t P y = rowsum(Phi o (Z dK))), the trace term and the score.
void factor_block(const Eigen::MatrixXd& L, const Eigen::MatrixXd& Phi, const Eigen::MatrixXd& Z,
                  const Eigen::MatrixXd& trace_matrix, const Eigen::VectorXd& Py, int offset, Eigen::MatrixXd& W,
                  Eigen::VectorXd& score) {
    const int b = static_cast<int>(L.rows());
    int t = offset;
    for (int i = 0; i < b; ++i)
        for (int j = 0; j <= i; ++j, ++t) {
            const Eigen::MatrixXd dK = rr_factor_derivative(L, i, j);
            W.col(t) = Phi.cwiseProduct(Z * dK).rowwise().sum();
            const double trace = dK.cwiseProduct(trace_matrix).sum();
            score[t] = 0.5 * (Py.dot(W.col(t)) - trace);
        }
}

}  // namespace

bool compute_score_ai_test_day_rr_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                                        const Eigen::VectorXd& theta, const TestDayRRDenseEval& eval,
                                        Eigen::VectorXd& score, Eigen::MatrixXd& AI) {
    detail::require_rr_sizes(data, Kr, "compute_score_ai_test_day_rr_dense");
    const Eigen::Index n = data.Phi.rows();
    const int b = data.n_coef, C = data.n_classes, block = rr_factor_block_size(b);
    if (!eval.ok || eval.Py.size() != n || eval.cholV.rows() != n) return false;
    Eigen::MatrixXd Ka, Kpe, La, Lpe;
    Eigen::VectorXd resid = Eigen::VectorXd::Zero(C);
    if (!unpack_rr_theta(theta, b, Ka, Kpe, resid, &La, &Lpe)) return false;
    if (Ka != eval.Ka || Kpe != eval.Kpe) return false;  // not the evaluation at this theta
    const Eigen::VectorXd& Py = eval.Py;

    // P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1 from the evaluation's factor.
    const Eigen::MatrixXd& factor = eval.cholV.matrixLLT();
    Eigen::MatrixXd P = factor;
    if (!cholesky_inverse_in_place(P)) return false;
    Eigen::MatrixXd VinvX = data.X;
    cholesky_solve_in_place(factor, VinvX);
    Eigen::MatrixXd U;  // V^-1 X (X'V^-1X)^-1, summed the same way on any thread count
    dense_kernel_matmat(VinvX, eval.XtVinvX_inv, U);
    subtract_low_rank_lower(P, U, VinvX);
    mirror_lower_to_upper(P);

    const detail::RecordsByAnimal by_animal = detail::records_by_animal(data);
    const int n_theta = 2 * block + C;
    Eigen::VectorXd new_score = Eigen::VectorXd::Zero(n_theta);
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(n, n_theta);

    // Genetic block: Z = Kr (Phi o Py), one product with b columns.
    Eigen::MatrixXd Z;
    Kr.multiply(data.Phi.array().colwise() * Py.array(), Z);
    factor_block(La, data.Phi, Z, genetic_trace_matrix(P, Kr, data.Phi), Py, 0, W, new_score);

    // PE block: Z(i, :) = sum over the records j of i's animal of Phi(j, :) Py(j).
    Eigen::MatrixXd animal_sums = Eigen::MatrixXd::Zero(data.n_animals, b);
    for (Eigen::Index i = 0; i < n; ++i)
        animal_sums.row(data.record_animal[static_cast<std::size_t>(i)]) += Py[i] * data.Phi.row(i);
    for (Eigen::Index i = 0; i < n; ++i) Z.row(i) = animal_sums.row(data.record_animal[static_cast<std::size_t>(i)]);
    factor_block(Lpe, data.Phi, Z, pe_trace_matrix(P, data.Phi, by_animal), Py, block, W, new_score);

    // Residual classes: dV_t is s_c on the diagonal of the class's records.
    for (int c = 0; c < C; ++c) {
        const int t = 2 * block + c;
        double diag_sum = 0.0;
        for (std::int64_t l : data.class_records[static_cast<std::size_t>(c)]) {
            W(l, t) = resid[c] * Py[l];
            diag_sum += P(l, l);
        }
        new_score[t] = 0.5 * (Py.dot(W.col(t)) - resid[c] * diag_sum);
    }

    Eigen::MatrixXd PW;
    dense_kernel_matmat(P, W, PW);
    Eigen::MatrixXd new_AI = 0.5 * (W.transpose() * PW);
    new_AI = 0.5 * (new_AI + new_AI.transpose()).eval();
    for (int t = 0; t < n_theta; ++t) new_AI(t, t) += AI_RIDGE * std::max(std::abs(new_AI(t, t)), 1.0);
    if (!new_score.allFinite() || !new_AI.allFinite()) return false;
    score = std::move(new_score);
    AI = std::move(new_AI);
    return true;
}

}  // namespace quennix
