/*
 * Applies the covariance V of the test-day records, its inverse and its theta derivatives to
 * blocks of record vectors without forming V. Products follow one path: record values are summed
 * into b coefficients per animal, multiplied by the kinship (skipped for the PE part) and a small
 * b x b matrix, then expanded back to records. Solves run block PCG on those products, and the
 * projection subtracts the fixed-effect part from a solve's result. That part has to be set before
 * a projection can include it. The products overwrite shared work matrices, so none of these
 * survives the next call.
 */
#include "testday/rr_pcg_slq_operators.h"

#include <cassert>
#include <cmath>
#include <utility>

#include "numerics/kernel_products.h"
#include "testday/residual_classes.h"
#include "testday/rr_curve_kernel.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace {

// The Jacobi step divides by the diagonal, so a floor above zero keeps a vanishing entry from
// giving an infinite quotient.
constexpr double JACOBI_FLOOR = 1e-12;

// Overloads picked by the precision of K; both return doubles, so the constructor is the same for
// either kernel type.
Eigen::VectorXd kinship_diagonal(const Eigen::MatrixXf& K) { return dense_kernel_diag_double(K); }
Eigen::VectorXd kinship_diagonal(const Eigen::MatrixXd& K) { return K.diagonal(); }

}  // namespace

// Fixes the object to one theta: r_ and d_ are computed here once, while Ka, Kpe, the factors and
// resid stay references. Changing those matrices afterwards would leave r_ and d_ stale, so a new
// theta needs a new object.
template <typename KernelMatrix>
TestDayRRPCGSLQOperators<KernelMatrix>::TestDayRRPCGSLQOperators(const DenseTestDayRRData& data,
                                                                 const KernelMatrix& K, const Eigen::MatrixXd& Ka,
                                                                 const Eigen::MatrixXd& Kpe,
                                                                 const Eigen::MatrixXd& La,
                                                                 const Eigen::MatrixXd& Lpe,
                                                                 const Eigen::VectorXd& resid)
    : data_(data), K_(K), Ka_(Ka), Kpe_(Kpe), La_(La), Lpe_(Lpe), resid_(resid) {
    const int b = data.n_coef;
    assert(K.rows() == data.n_animals && K.cols() == data.n_animals);
    assert(Ka.rows() == b && Kpe.rows() == b && La.rows() == b && Lpe.rows() == b);
    // Two lower triangles plus one entry per residual class: b = 3 with 2 classes gives 6 + 6 + 2
    // = 14.
    n_theta_ = 2 * rr_factor_block_size(b) + static_cast<int>(resid.size());
    r_ = expand_rr_residual_variance_to_rows(data, resid);
    const Eigen::VectorXd g = rr_curve_variance_diag(data.Phi, Ka);
    const Eigen::VectorXd e = rr_curve_variance_diag(data.Phi, Kpe);
    const Eigen::VectorXd kd = kinship_diagonal(K);
    d_.resize(data.n_records);
    for (Eigen::Index i = 0; i < data.n_records; ++i) {
        const std::int64_t a = data.record_animal[static_cast<std::size_t>(i)];
        // The range test comes before kd is read; an invalid animal index gets kinship 0. With r =
        // 2, e = 0.5, g = 0.8 and kinship 1 the entry is 3.3, and without a valid animal 2.5.
        const double kin = (a >= 0 && a < data.n_animals && a < kd.size()) ? kd[a] : 0.0;
        const double di = r_[i] + e[i] + kin * g[i];
        d_[i] = di <= JACOBI_FLOOR ? JACOBI_FLOOR : di;
    }
}

template <typename KernelMatrix>
void TestDayRRPCGSLQOperators<KernelMatrix>::apply_V_test_day_rr_pcg_slq(const Eigen::MatrixXd& X,
                                                                         Eigen::MatrixXd& Y) {
    assert(X.rows() == data_.n_records);
    rr_animal::aggregate(data_, X, U_);
    rr_animal::kinship_product(&K_, U_, KU_);
    // K U Ka + U Kpe: the PE term needs no product of its own.
    rr_animal::times_coefficients(KU_, Ka_, G_);
    // KU_ is reused as scratch for the PE term, which is possible only because G_ already holds
    // the genetic term. After this line KU_ is no longer the kinship product.
    rr_animal::times_coefficients(U_, Kpe_, KU_);
    G_ += KU_;
    Y = r_.asDiagonal() * X;
    // The flag makes expand add to Y, so the residual term has to be written first.
    rr_animal::expand(data_, G_, Y, true);
}

template <typename KernelMatrix>
void TestDayRRPCGSLQOperators<KernelMatrix>::apply_jacobi_test_day_rr_pcg_slq(const Eigen::MatrixXd& X,
                                                                              Eigen::MatrixXd& Y) const {
    assert(X.rows() == d_.size());
    Y = d_.cwiseInverse().asDiagonal() * X;
}

// The returned operator captures this object by pointer and must not be used after it is gone.
// Each application overwrites U_, KU_ and G_.
template <typename KernelMatrix>
BlockOperator TestDayRRPCGSLQOperators<KernelMatrix>::V_operator() {
    return [this](const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) { apply_V_test_day_rr_pcg_slq(X, Y); };
}

template <typename KernelMatrix>
BlockOperator TestDayRRPCGSLQOperators<KernelMatrix>::jacobi_operator() const {
    return [this](const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) { apply_jacobi_test_day_rr_pcg_slq(X, Y); };
}

template <typename KernelMatrix>
BlockPCGInfo TestDayRRPCGSLQOperators<KernelMatrix>::solve_V_test_day_rr_pcg_slq(const Eigen::MatrixXd& B,
                                                                                 Eigen::MatrixXd& W, int maxit,
                                                                                 double tol,
                                                                                 const Eigen::MatrixXd* start) {
    // Each column is solved at unit norm and scaled back: the solver's guards
    // against division by zero are absolute, and a derivative column of a
    // variance that has shrunk towards zero (norm 1e-17) would otherwise stall
    // at them. The relative residual does not change.
    Eigen::VectorXd scale = B.colwise().norm().transpose();
    // The negated test catches NaN as well as zero norms. A zero column keeps scale 1 and so
    // avoids a division by zero.
    for (Eigen::Index j = 0; j < scale.size(); ++j)
        if (!(scale[j] > 0.0) || !std::isfinite(scale[j])) scale[j] = 1.0;
    const Eigen::MatrixXd Bn = B * scale.cwiseInverse().asDiagonal();
    // A start of the wrong shape is ignored, and one non-finite entry discards the start for all
    // columns, not just its own.
    if (start != nullptr && start->rows() == B.rows() && start->cols() == B.cols() && start->allFinite()) {
        // Each start column scaled by a = w'b / w'Vw, the multiple of it
        // closest to the solution in the V-norm: never further than a zero
        // start, whatever theta the start was solved at.
        W = (*start) * scale.cwiseInverse().asDiagonal();
        Eigen::MatrixXd VW;
        apply_V_test_day_rr_pcg_slq(W, VW);
        for (Eigen::Index j = 0; j < W.cols(); ++j) {
            // With w'Vw = 4 and w'b = 2 the factor is 0.5, and the squared V-norm error is 2 * 2 /
            // 4 = 1 below that of a zero start. A column without a usable quotient falls back to
            // zero. The whole check costs one extra V product.
            const double wVw = W.col(j).dot(VW.col(j)), wb = W.col(j).dot(Bn.col(j));
            W.col(j) *= (wVw > 0.0 && std::isfinite(wVw) && std::isfinite(wb)) ? wb / wVw : 0.0;
        }
    } else {
        W = Eigen::MatrixXd::Zero(B.rows(), B.cols());
    }
    const BlockPCGInfo info = pcg_solve_multi_rhs(V_operator(), jacobi_operator(), Bn, W, maxit, tol);
    W = W * scale.asDiagonal();
    return info;
}

// Keeps pointers only, so both arguments must outlive their use in project(), and both belong to
// the theta of this V.
template <typename KernelMatrix>
void TestDayRRPCGSLQOperators<KernelMatrix>::set_fixed_part(const Eigen::MatrixXd& VinvX,
                                                            const Eigen::LDLT<Eigen::MatrixXd>& XtVinvX) {
    VinvX_ = &VinvX;
    XtVinvX_ = &XtVinvX;
}

template <typename KernelMatrix>
Eigen::MatrixXd TestDayRRPCGSLQOperators<KernelMatrix>::project(const Eigen::MatrixXd& W) const {
    // Without fixed effects P equals V^-1. The same plain solve also comes back when
    // set_fixed_part has not been called, so call it first whenever n_fixed is above 0.
    if (data_.n_fixed == 0 || VinvX_ == nullptr) return W;
    return W - (*VinvX_) * XtVinvX_->solve(data_.X.transpose() * W);
}

template <typename KernelMatrix>
Eigen::MatrixXd TestDayRRPCGSLQOperators<KernelMatrix>::apply_P_test_day_rr_pcg_slq(const Eigen::MatrixXd& B,
                                                                                   int maxit, double tol,
                                                                                   BlockPCGInfo* info,
                                                                                   const Eigen::MatrixXd* start,
                                                                                   Eigen::MatrixXd* solved) {
    Eigen::MatrixXd W;
    const BlockPCGInfo outcome = solve_V_test_day_rr_pcg_slq(B, W, maxit, tol, start);
    if (info != nullptr) *info = outcome;
    // The projection must come before W is moved out. The start is last read inside the solve, so
    // one matrix may serve as both start and solved.
    Eigen::MatrixXd PB = project(W);
    if (solved != nullptr) *solved = std::move(W);
    return PB;
}

template <typename KernelMatrix>
int TestDayRRPCGSLQOperators<KernelMatrix>::fill_dV_columns_test_day_rr_pcg_slq(const Eigen::MatrixXd& L,
                                                                                const KernelMatrix* kernel,
                                                                                int start, const Eigen::VectorXd& x,
                                                                                Eigen::MatrixXd& D,
                                                                                Eigen::VectorXd& q) {
    const int b = data_.n_coef;
    assert(D.rows() == data_.n_records && D.cols() >= start + rr_factor_block_size(b));
    // One aggregation and one kinship product serve the whole block; each factor entry then costs
    // only a b x b multiplication and an expansion.
    rr_animal::aggregate(data_, x, U_);
    rr_animal::kinship_product(kernel, U_, KU_);
    Eigen::MatrixXd column;
    for (int k = 0; k < b; ++k)
        for (int l = 0; l <= k; ++l) {
            // Row-wise position in the lower triangle: start = 6, k = 2, l = 1 gives 6 + 3 + 1 =
            // 10.
            const int j = start + k * (k + 1) / 2 + l;
            rr_animal::times_coefficients(KU_, rr_factor_derivative(L, k, l), G_);
            rr_animal::expand(data_, G_, column, false);
            D.col(j) = column.col(0);
            q[j] = x.dot(D.col(j));
        }
    return start + rr_factor_block_size(b);
}

template <typename KernelMatrix>
void TestDayRRPCGSLQOperators<KernelMatrix>::fill_dV_columns(const Eigen::VectorXd& x, Eigen::MatrixXd& D,
                                                             Eigen::VectorXd& q) {
    // The zero fill matters for the residual columns, which are written only at the records of
    // their class.
    D = Eigen::MatrixXd::Zero(data_.n_records, n_theta_);
    q = Eigen::VectorXd::Zero(n_theta_);
    int j0 = fill_dV_columns_test_day_rr_pcg_slq(La_, &K_, 0, x, D, q);
    j0 = fill_dV_columns_test_day_rr_pcg_slq(Lpe_, nullptr, j0, x, D, q);
    // The derivative is sigma2_c itself rather than 1, which is the derivative by the log of the
    // class variance. A class without a record list keeps a zero column and q = 0.
    for (Eigen::Index c = 0; c < resid_.size(); ++c) {
        const Eigen::Index j = j0 + c;
        if (c < static_cast<Eigen::Index>(data_.class_records.size()))
            for (const std::int64_t i : data_.class_records[static_cast<std::size_t>(c)]) D(i, j) = resid_[c] * x[i];
        q[j] = x.dot(D.col(j));
    }
}

template <typename KernelMatrix>
int TestDayRRPCGSLQOperators<KernelMatrix>::fill_dV_bilinear_test_day_rr_pcg_slq(const Eigen::MatrixXd& L,
                                                                                 const Eigen::MatrixXd& KUv,
                                                                                 const Eigen::MatrixXd& Uw,
                                                                                 int start,
                                                                                 Eigen::MatrixXd& U) const {
    // w' expand(KUv dM) = sum over animals and coefficients of Uw o (KUv dM),
    // which is sum(B o dM) with B = KUv' Uw per vector (dM is symmetric).
    const int b = data_.n_coef;
    const Eigen::Index k = U.cols();
    for (Eigen::Index c = 0; c < k; ++c) {
        // The b coefficients of one vector sit in adjacent columns, so with b = 3 vector 2 takes
        // columns 6 to 8. Once the b x b matrix B is formed, no derivative entry touches animals
        // or records again.
        const Eigen::MatrixXd B = KUv.middleCols(c * b, b).transpose() * Uw.middleCols(c * b, b);
        for (int kk = 0; kk < b; ++kk)
            for (int l = 0; l <= kk; ++l)
                U(start + kk * (kk + 1) / 2 + l, c) = B.cwiseProduct(rr_factor_derivative(L, kk, l)).sum();
    }
    return start + rr_factor_block_size(b);
}

template <typename KernelMatrix>
Eigen::MatrixXd TestDayRRPCGSLQOperators<KernelMatrix>::dV_bilinear_test_day_rr_pcg_slq(const Eigen::MatrixXd& V,
                                                                                       const Eigen::MatrixXd& W) {
    assert(V.rows() == data_.n_records && W.rows() == V.rows() && W.cols() == V.cols());
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(n_theta_, V.cols());
    rr_animal::aggregate(data_, V, U_);
    rr_animal::aggregate(data_, W, Uw_);
    // Only V's sums are multiplied by K; K is symmetric, so W's side needs no product of its own.
    rr_animal::kinship_product(&K_, U_, KU_);
    int j0 = fill_dV_bilinear_test_day_rr_pcg_slq(La_, KU_, Uw_, 0, U);
    // The PE block has identity kinship, so U_ itself stands in for the kinship product.
    j0 = fill_dV_bilinear_test_day_rr_pcg_slq(Lpe_, U_, Uw_, j0, U);
    for (Eigen::Index c = 0; c < resid_.size(); ++c) {
        if (c >= static_cast<Eigen::Index>(data_.class_records.size())) continue;
        for (Eigen::Index col = 0; col < V.cols(); ++col) {
            double s = 0.0;
            // For class variance 0.5 and records with v = (1, 2), w = (3, 4), s is 11 and the
            // entry 5.5.
            for (const std::int64_t i : data_.class_records[static_cast<std::size_t>(c)]) s += V(i, col) * W(i, col);
            U(j0 + c, col) = resid_[c] * s;
        }
    }
    return U;
}

// The member templates are defined in this source file, so these two instantiations are what other
// sources link against; another kernel type needs its own line here.
template class TestDayRRPCGSLQOperators<Eigen::MatrixXf>;
template class TestDayRRPCGSLQOperators<Eigen::MatrixXd>;

}  // namespace quennix
