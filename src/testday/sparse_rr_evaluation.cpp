/*
 * Computes the REML log-likelihood from the mixed-model equations, and products of vectors with P
 * and with the derivatives of V, without forming either matrix. The evaluation unpacks theta and
 * leaves the factor of the coefficient matrix in the caller's solver. Later products with P reuse
 * that factor, so they need the residual variances of the same evaluation and a solver not
 * refactorised since. The derivative products go through the solver for the inverse relationship
 * matrix instead, and take the factors La and Lpe from the evaluation.
 */
#include "testday/sparse_rr_evaluation.h"

#include <cmath>

#include "testday/rr_theta.h"

namespace quennix {

namespace {

// The factor entry (r, c) of component e within its block (row by row).
void factor_entry(int e, int& r, int& c) {
    // Row r starts at r(r + 1)/2, so the loop stops at the last row starting at or before e. For e
    // = 4, rows 1 and 2 start at 1 and 3 and row 3 at 6, giving r = 2, c = 1.
    r = 0;
    while ((r + 1) * (r + 2) / 2 <= e) ++r;
    c = e - r * (r + 1) / 2;
}

// out_i = Phi(i, .) dK U(a(i), .)' for the records with an ID, 0 elsewhere.
void spread_to_records(const SparseTestDayRRData& d, const Eigen::MatrixXd& dK, const Eigen::MatrixXd& U,
                       Eigen::Ref<Eigen::VectorXd> out) {
    // Multiplying by dK once per animal leaves one dot product of length b for each record.
    const Eigen::MatrixXd UdK = U * dK;  // dK is symmetric
    out.setZero();
    for (int i = 0; i < d.n_records; ++i) {
        const int a = d.record_id[static_cast<std::size_t>(i)];
        if (rr_valid_id(a, d.n_ids)) out[i] = d.Phi.row(i).dot(UdK.row(a));
    }
}

}  // namespace

namespace detail {

// Sums the records' basis rows, weighted by x, into one row per animal: the transpose of the step
// from animals back to records. Records without a valid ID add nothing, and an animal without
// records keeps a zero row.
Eigen::MatrixXd rr_records_to_ids(const SparseTestDayRRData& d, const Eigen::Ref<const Eigen::VectorXd>& x) {
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(d.n_ids, d.n_coef);
    for (int i = 0; i < d.n_records; ++i) {
        const int a = d.record_id[static_cast<std::size_t>(i)];
        if (rr_valid_id(a, d.n_ids)) T.row(a) += x[i] * d.Phi.row(i);
    }
    return T;
}

// k must be a factor parameter, below 2q. With b = 2, q is 3, so k = 4 is entry 1 of the PE block,
// the element (1, 0) of Lpe.
Eigen::MatrixXd rr_component_dK(const TestDayRRSparseEval& eval, int k) {
    const int q = rr_factor_block_size(static_cast<int>(eval.La.rows()));
    int r = 0, c = 0;
    factor_entry(k < q ? k : k - q, r, c);
    return rr_factor_derivative(k < q ? eval.La : eval.Lpe, r, c);
}

}  // namespace detail

// Uses P X = R^-1 X - R^-1 W C^-1 W' R^-1 X, with C the factorised coefficient matrix, so each
// column costs one solve and two sparse passes over the records.
bool apply_P_block_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& resid_var, const CSolver& solver,
                               const Eigen::MatrixXd& X, Eigen::MatrixXd& out) {
    if (X.rows() != d.n_records) return false;
    Eigen::VectorXd w;
    if (!rr_record_weights(d, resid_var, w)) return false;
    const Eigen::MatrixXd RX = w.asDiagonal() * X;
    Eigen::MatrixXd rhs(test_day_rr_mme_dimension(d), X.cols());
    Eigen::VectorXd col;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        Wt_times_vec_test_day_rr(d, RX.col(j), col);
        rhs.col(j) = col;
    }
    Eigen::MatrixXd sol;
    // A single column goes through the solver's vector overload, several through its matrix
    // overload.
    if (X.cols() == 1) {
        Eigen::VectorXd s;
        if (!solver.solve(Eigen::VectorXd(rhs.col(0)), s)) return false;
        sol = s;
    } else if (!solver.solve(rhs, sol)) {
        return false;
    }
    out = RX;
    for (Eigen::Index j = 0; j < X.cols(); ++j)
        out.col(j) -= w.cwiseProduct(W_times_unknowns_test_day_rr(d, sol.col(j)));
    return out.allFinite();
}

bool apply_P_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& resid_var, const CSolver& solver,
                         const Eigen::VectorXd& x, Eigen::VectorXd& out) {
    Eigen::MatrixXd block;
    if (!apply_P_block_test_day_rr(d, resid_var, solver, x, block)) return false;
    out = block.col(0);
    return true;
}

// ok stays false until the last step, so each early return marks a failed evaluation. Ka, Kpe and
// the factors may already be filled by then and must not be read as a valid result.
TestDayRRSparseEval eval_test_day_rr_sparse(const SparseTestDayRRData& d, const SpMat& Ainv,
                                            const Eigen::VectorXd& theta, CSolver& solver, bool want_Py,
                                            const TestDayRRCPattern* pattern) {
    TestDayRRSparseEval e;
    e.resid_var.resize(std::max(d.n_classes, 1));
    if (d.n_classes < 1) return e;
    if (!unpack_rr_theta(theta, d.n_coef, e.Ka, e.Kpe, e.resid_var, &e.La, &e.Lpe)) return e;
    if (!build_C_and_factorize_test_day_rr_factors(Ainv, d, e.La, e.Lpe, e.resid_var, solver, true, pattern))
        return e;
    Eigen::VectorXd w;
    if (!rr_record_weights(d, e.resid_var, w)) return e;
    double logdet_R = 0.0;
    // The weights are the reciprocals of the residual variances, hence the minus sign: a variance
    // of 4 has weight 0.25 and adds 1.386.
    for (int i = 0; i < d.n_records; ++i) logdet_R -= std::log(w[i]);
    Eigen::VectorXd rhs, sol;
    Wt_times_vec_test_day_rr(d, d.y.cwiseProduct(w), rhs);
    if (!solver.solve(rhs, sol)) return e;
    // y'Py as the minimum of the MME objective: the solution's error enters to
    // second order, not through the cancellation of y'R^-1 y - sol'rhs when the
    // records have a large mean.
    const Eigen::Index p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    const Eigen::VectorXd resid = d.y - W_times_unknowns_test_day_rr(d, sol);
    // The solution holds the p fixed effects, then N values for each genetic coefficient, then the
    // same for PE. The maps are views into sol, which must not be resized while they are in use.
    const Eigen::Map<const Eigen::MatrixXd> Ua(sol.data() + p, N, b), Upe(sol.data() + p + N * b, N, b);
    Eigen::MatrixXd Ka_inv, Kpe_inv;
    if (!rr_inverse_from_factor(e.La, Ka_inv) || !rr_inverse_from_factor(e.Lpe, Kpe_inv)) return e;
    Eigen::MatrixXd AU(N, b);
    Eigen::VectorXd col;
    for (Eigen::Index k = 0; k < b; ++k) {
        symmetric_sparse_matvec(Ainv, nullptr, Ua.col(k), col);
        AU.col(k) = col;
    }
    // Residual sum of squares plus a penalty for each random effect. Since the inverses are
    // symmetric, the sum of elementwise products equals the trace of Ka^-1 Ua' A^-1 Ua without
    // forming that product.
    const double yPy = resid.dot(w.cwiseProduct(resid)) + (Ka_inv.cwiseProduct(Ua.transpose() * AU)).sum() +
                       (Kpe_inv.cwiseProduct(Upe.transpose() * Upe)).sum();
    // log|Ka| is twice the sum of the log diagonals of La, and counts once per animal. The log
    // determinant of A does not depend on theta and is not part of logdet_G.
    double log_diag = 0.0;
    for (Eigen::Index k = 0; k < b; ++k) log_diag += std::log(e.La(k, k)) + std::log(e.Lpe(k, k));
    const double logdet_G = 2.0 * static_cast<double>(N) * log_diag;
    const double logL = -0.5 * ((logdet_R + yPy) + (logdet_G + solver.logdet));
    if (!std::isfinite(logL)) return e;
    e.logdet_R = logdet_R;
    e.logdet_G = logdet_G;
    e.yPy = yPy;
    e.logL = logL;
    e.mean_resid_var = e.resid_var.mean();
    // A failed product with P makes the whole evaluation not ok, even though logL is already set.
    e.ok = want_Py ? apply_P_test_day_rr(d, e.resid_var, solver, d.y, e.Py) : true;
    return e;
}

bool apply_dV_test_day_rr_theta(const SparseInverseSolver& ainv_solver, const SparseTestDayRRData& d,
                                const TestDayRRSparseEval& eval, const Eigen::VectorXd& x, int k,
                                Eigen::VectorXd& out) {
    const int b = d.n_coef, q = rr_factor_block_size(b);
    if (k < 0 || k >= b * (b + 1) + std::max(d.n_classes, 1) || x.size() != d.n_records) return false;
    out = Eigen::VectorXd::Zero(d.n_records);
    // The residual parameters are logs, so the derivative of a variance is the variance itself,
    // applied to the records of that class only.
    if (k >= 2 * q) {
        const int c = k - 2 * q;
        if (c >= d.n_classes || c >= eval.resid_var.size()) return false;
        for (int i = 0; i < d.n_records; ++i)
            if (d.record_class[static_cast<std::size_t>(i)] == c) out[i] = eval.resid_var[c] * x[i];
        return true;
    }
    if (eval.La.rows() != b || eval.Lpe.rows() != b) return false;
    Eigen::MatrixXd U = detail::rr_records_to_ids(d, x);
    // Genetic effects are correlated through A, so T is replaced by A T, found by a solve with the
    // inverse. PE effects are independent between animals and use T directly.
    if (k < q) {
        Eigen::MatrixXd AT;
        if (!ainv_solver.solve(U, AT)) return false;
        U = std::move(AT);
    }
    spread_to_records(d, detail::rr_component_dK(eval, k), U, out);
    return true;
}

// Gives the products for all parameters as columns, in theta order. The genetic columns share a
// single solve: for b = 2 that is one instead of the three that separate calls would need.
bool apply_dV_all_test_day_rr(const SparseInverseSolver& ainv_solver, const SparseTestDayRRData& d,
                              const TestDayRRSparseEval& eval, const Eigen::VectorXd& x, Eigen::MatrixXd& out) {
    const int b = d.n_coef, q = rr_factor_block_size(b);
    const int n_theta = rr_theta_size(b, d.n_classes);
    if (x.size() != d.n_records || eval.La.rows() != b || eval.Lpe.rows() != b || d.n_classes < 1 ||
        eval.resid_var.size() != d.n_classes)
        return false;
    out = Eigen::MatrixXd::Zero(d.n_records, n_theta);
    const Eigen::MatrixXd T = detail::rr_records_to_ids(d, x);
    Eigen::MatrixXd AT;
    if (!ainv_solver.solve(T, AT)) return false;
    for (int k = 0; k < 2 * q; ++k) spread_to_records(d, detail::rr_component_dK(eval, k), k < q ? AT : T, out.col(k));
    for (int i = 0; i < d.n_records; ++i) {
        const int c = d.record_class[static_cast<std::size_t>(i)];
        // Each record belongs to one class, so it fills one residual column and leaves 0 in the
        // others. The class index is used unchecked and must lie in 0 .. n_classes - 1.
        out(i, 2 * q + c) = eval.resid_var[c] * x[i];
    }
    return out.allFinite();
}

}  // namespace quennix
