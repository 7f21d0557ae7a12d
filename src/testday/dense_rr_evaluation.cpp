#include "testday/dense_rr_evaluation.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "numerics/dense_cholesky.h"
#include "numerics/jitter.h"
#include "numerics/kernel_products.h"
#include "numerics/logdet.h"
#include "numerics/lower_tiles.h"
#include "testday/residual_classes.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace detail {

RecordsByAnimal records_by_animal(const DenseTestDayRRData& data) {
    const std::size_t m = static_cast<std::size_t>(data.n_animals), n = data.record_animal.size();
    RecordsByAnimal out;
    out.start.assign(m + 1, 0);
    for (std::int64_t a : data.record_animal) ++out.start[static_cast<std::size_t>(a) + 1];
    for (std::size_t a = 0; a < m; ++a) out.start[a + 1] += out.start[a];
    out.records.resize(n);
    std::vector<std::int64_t> next(out.start.begin(), out.start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        out.records[static_cast<std::size_t>(next[static_cast<std::size_t>(data.record_animal[i])]++)] =
            static_cast<std::int64_t>(i);
    return out;
}

double first_rr_jitter(const Eigen::Ref<const Eigen::VectorXd>& diagonal) {
    constexpr double FIRST_RIDGE = 1e-10;
    const double scale = diagonal.size() > 0 ? diagonal.cwiseAbs().mean() : 0.0;
    return (std::isfinite(scale) && scale > 0.0) ? FIRST_RIDGE * scale : FIRST_RIDGE;
}

void require_rr_sizes(const DenseTestDayRRData& data, const RRRecordKinship& Kr, const char* who) {
    const Eigen::Index n = data.Phi.rows();
    if (Kr.size() != n || data.X.rows() != n || data.y.size() != n ||
        static_cast<Eigen::Index>(data.record_animal.size()) != n ||
        static_cast<Eigen::Index>(data.record_class.size()) != n || data.Phi.cols() != data.n_coef)
        throw std::invalid_argument(std::string(who) + ": data set and record kinship differ in size");
}

void copy_upper_to_lower(Eigen::MatrixXd& A) {
    constexpr std::int64_t THREADED_COPY_FROM = 4096;  // a smaller copy takes milliseconds
    for_lower_pairs_in_tiles(
        A.rows(),
        [&A](std::int64_t i, std::int64_t j) {
            if (i != j) A(i, j) = A(j, i);
        },
        THREADED_COPY_FROM);
}

}  // namespace detail

Eigen::MatrixXd TestDayRRDenseEval::V() const {
    if (!ok) return Eigen::MatrixXd();
    Eigen::MatrixXd full = cholV.matrixLLT();
    detail::copy_upper_to_lower(full);
    full.diagonal() = V_diag;
    return full;
}

namespace {

constexpr int JITTER_TRIES = 10;
constexpr double JITTER_GROWTH = 10.0;
// Columns below this count are built on one thread: the team would cost more.
constexpr Eigen::Index V_THREADED_FROM = 512;

// The lower triangle of V, then mirrored: V is symmetric to the last bit.
// (Phi Ka Phi')(i, j) = g_i' g_j with g_i the rows of G = Phi La, so each entry
// costs b multiply-adds and no n x n curve matrix is formed.
void fill_rr_V(const DenseTestDayRRData& data, const RRRecordKinship& Kr, const Eigen::MatrixXd& La,
               const Eigen::MatrixXd& Lpe, const Eigen::VectorXd& r, const detail::RecordsByAnimal& by_animal,
               Eigen::MatrixXd& V) {
    const Eigen::Index n = data.Phi.rows();
    const Eigen::MatrixXd G = data.Phi * La, H = data.Phi * Lpe;
    const Eigen::MatrixXd Gt = G.transpose();
    V.resize(n, n);
#pragma omp parallel for schedule(dynamic, 32) if (n > V_THREADED_FROM)
    for (Eigen::Index j = 0; j < n; ++j) {
        const Eigen::Index len = n - j;
        V.col(j).tail(len).noalias() = G.bottomRows(len) * Gt.col(j);
        Kr.scale_column_tail(j, j, V.col(j).tail(len));
    }
    // Permanent environment: only pairs of records of one animal.
    const Eigen::Index m = static_cast<Eigen::Index>(by_animal.start.size()) - 1;
    const Eigen::MatrixXd Ht = H.transpose();
#pragma omp parallel for schedule(dynamic, 64) if (n > V_THREADED_FROM)
    for (Eigen::Index a = 0; a < m; ++a) {
        const std::int64_t first = by_animal.start[static_cast<std::size_t>(a)];
        const std::int64_t last = by_animal.start[static_cast<std::size_t>(a) + 1];
        for (std::int64_t u = first; u < last; ++u) {
            const Eigen::Index i = by_animal.records[static_cast<std::size_t>(u)];
            for (std::int64_t v = first; v <= u; ++v) {
                const Eigen::Index j = by_animal.records[static_cast<std::size_t>(v)];  // j <= i
                V(i, j) += Ht.col(i).dot(Ht.col(j));
            }
        }
    }
    V.diagonal() += r;
    mirror_lower_to_upper(V);
}

// Factorises V + j I in V's own storage, which `factor` takes over, with j = 0
// and then the growing ridges. LAPACK writes the lower triangle only, so after
// a failure the lower triangle is restored from the upper one and the
// diagonal from `diag`. False after the last ridge fails.
bool factor_with_jitter(Eigen::MatrixXd& V, const Eigen::VectorXd& diag, LapackLLT& factor, double& jitter) {
    const double first = detail::first_rr_jitter(diag);
    jitter = 0.0;
    for (int attempt = 0; attempt <= JITTER_TRIES; ++attempt) {
        if (attempt > 0) {
            factor.release(V);
            detail::copy_upper_to_lower(V);
            jitter = attempt == 1 ? first : jitter * JITTER_GROWTH;
            V.diagonal() = diag.array() + jitter;
        }
        if (factor.factorize(V)) return true;
    }
    factor.release(V);
    jitter = 0.0;
    return false;
}

// The same schedule for the small X' V^-1 X by a pivoted LDLT.
bool ldlt_with_relative_jitter(const Eigen::MatrixXd& M, Eigen::LDLT<Eigen::MatrixXd>& ldlt, double& jitter) {
    jitter = 0.0;
    ldlt.compute(M);
    if (ldlt_factor_ok(ldlt)) return true;
    const double first = detail::first_rr_jitter(M.diagonal());
    for (int attempt = 1; attempt <= JITTER_TRIES; ++attempt) {
        jitter = attempt == 1 ? first : jitter * JITTER_GROWTH;
        Eigen::MatrixXd work = M;
        work.diagonal().array() += jitter;
        ldlt.compute(work);
        if (ldlt_factor_ok(ldlt)) return true;
    }
    jitter = 0.0;
    return false;
}

}  // namespace

TestDayRRDenseEval eval_test_day_rr_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                                          const Eigen::VectorXd& theta) {
    detail::require_rr_sizes(data, Kr, "eval_test_day_rr_dense");
    TestDayRRDenseEval eval;
    const int b = data.n_coef;
    Eigen::MatrixXd Ka, Kpe, La, Lpe;
    Eigen::VectorXd resid = Eigen::VectorXd::Zero(data.n_classes);
    if (!unpack_rr_theta(theta, b, Ka, Kpe, resid, &La, &Lpe)) return eval;
    const Eigen::VectorXd r = expand_rr_residual_variance_to_rows(data, resid);

    Eigen::MatrixXd V;
    fill_rr_V(data, Kr, La, Lpe, r, detail::records_by_animal(data), V);
    eval.V_diag = V.diagonal();
    if (!factor_with_jitter(V, eval.V_diag, eval.cholV, eval.jitter_V)) return TestDayRRDenseEval();

    // V^-1 [X y] in one block solve.
    const Eigen::Index n = data.Phi.rows(), p = data.X.cols();
    Eigen::MatrixXd solved(n, p + 1);
    solved.leftCols(p) = data.X;
    solved.col(p) = data.y;
    cholesky_solve_in_place(eval.cholV.matrixLLT(), solved);
    const Eigen::MatrixXd Xt = data.X.transpose();
    Eigen::MatrixXd XtSolved;
    dense_kernel_matmat(Xt, solved, XtSolved);  // [X'V^-1X  X'V^-1y], the same sums for any thread count
    Eigen::MatrixXd M = XtSolved.leftCols(p);
    M = 0.5 * (M + M.transpose()).eval();
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    if (!ldlt_with_relative_jitter(M, ldlt, eval.jitter_XtVinvX)) return TestDayRRDenseEval();

    eval.beta = ldlt.solve(XtSolved.col(p));
    eval.Py = solved.col(p) - solved.leftCols(p) * eval.beta;
    eval.logL = -0.5 * (cholesky_logdet(eval.cholV.matrixLLT()) + logDet_fast(ldlt) + data.y.dot(eval.Py));
    if (!std::isfinite(eval.logL) || !eval.beta.allFinite() || !eval.Py.allFinite()) return TestDayRRDenseEval();

    eval.Ka = std::move(Ka);
    eval.Kpe = std::move(Kpe);
    eval.mean_resid_var = resid.mean();
    eval.resid_var = std::move(resid);
    eval.resid_var_rows = r;
    eval.XtVinvX_inv = ldlt.solve(Eigen::MatrixXd::Identity(p, p));
    eval.ok = true;
    return eval;
}

}  // namespace quennix
