#pragma once
// The operators of the matrix-free test-day evaluation at one theta:
//   V(i, i') = r_i [i = i'] + K(a_i, a_i') phi_i' Ka phi_i' + [a_i = a_i'] phi_i' Kpe phi_i',
// its Jacobi preconditioner, the REML projection P by conjugate-gradient
// solves, and the derivative products dV/dtheta_t v by the entries of theta
// (layout of rr_theta.h). Everything works on blocks of record vectors (a
// vector is a one-column block), so that each kinship product reads K once for
// the whole block, and one kinship product of a block serves the genetic term
// of V and every genetic derivative. V is never formed.
#include <Eigen/Dense>

#include "numerics/block_pcg.h"
#include "numerics/linear_operator.h"
#include "testday/test_day_data.h"

namespace quennix {

// Holds references to the data set, K (m x m among the animals with records,
// float or double) and the covariances it is built from; they must outlive it.
// Not reentrant: the products share work matrices.
template <typename KernelMatrix>
class TestDayRRPCGSLQOperators {
public:
    // Ka, Kpe (b x b), their lower factors La, Lpe and the C class variances.
    TestDayRRPCGSLQOperators(const DenseTestDayRRData& data, const KernelMatrix& K, const Eigen::MatrixXd& Ka,
                             const Eigen::MatrixXd& Kpe, const Eigen::MatrixXd& La, const Eigen::MatrixXd& Lpe,
                             const Eigen::VectorXd& resid);

    int n_theta() const { return n_theta_; }
    // Residual variance of each record.
    const Eigen::VectorXd& record_residuals() const { return r_; }
    // diag(V) (a record without a valid animal keeps its PE curve variance),
    // entries at or below 1e-12 set to 1e-12.
    const Eigen::VectorXd& jacobi_diagonal() const { return d_; }

    // Y = V X: r o X, then the genetic and PE terms from one aggregation and
    // one kinship product of the block.
    void apply_V_test_day_rr_pcg_slq(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y);
    // Y = X ./ d column by column.
    void apply_jacobi_test_day_rr_pcg_slq(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y) const;
    // The two products as solver operators referring to this object.
    BlockOperator V_operator();
    BlockOperator jacobi_operator() const;

    // W = V^-1 B by block PCG, from `start` when it is given and of B's size
    // (an earlier solution nearby), else from zero.
    BlockPCGInfo solve_V_test_day_rr_pcg_slq(const Eigen::MatrixXd& B, Eigen::MatrixXd& W, int maxit, double tol,
                                             const Eigen::MatrixXd* start = nullptr);

    // The fixed-effect part the projection needs: V^-1 X (n x p) and the
    // factorised X'V^-1 X; both referred to, not copied.
    void set_fixed_part(const Eigen::MatrixXd& VinvX, const Eigen::LDLT<Eigen::MatrixXd>& XtVinvX);
    // P B given W = V^-1 B: W - V^-1 X (X'V^-1 X)^-1 X'W (W itself when p = 0).
    Eigen::MatrixXd project(const Eigen::MatrixXd& W) const;
    // P B with its own solve; `info` receives the solve's outcome, `solved`
    // (when given) V^-1 B; `start` as for the solve.
    Eigen::MatrixXd apply_P_test_day_rr_pcg_slq(const Eigen::MatrixXd& B, int maxit, double tol, BlockPCGInfo* info,
                                                const Eigen::MatrixXd* start = nullptr,
                                                Eigen::MatrixXd* solved = nullptr);

    // Columns start .. start + b(b+1)/2 - 1 of D (n x n_theta) = dV/dtheta_t x
    // for the covariance block with factor L (kinship K, or the identity when
    // `kernel` is null), and q_t = x' D_t. Returns the first position after it.
    int fill_dV_columns_test_day_rr_pcg_slq(const Eigen::MatrixXd& L, const KernelMatrix* kernel, int start,
                                            const Eigen::VectorXd& x, Eigen::MatrixXd& D, Eigen::VectorXd& q);
    // All n_theta columns and quadratic forms: genetic block, PE block, then
    // the residual classes (sigma2_c x_i on the records of class c).
    void fill_dV_columns(const Eigen::VectorXd& x, Eigen::MatrixXd& D, Eigen::VectorXd& q);
    // U(t, c) = W.col(c)' dV/dtheta_t V.col(c) for every entry of theta
    // (n_theta x k).
    Eigen::MatrixXd dV_bilinear_test_day_rr_pcg_slq(const Eigen::MatrixXd& V, const Eigen::MatrixXd& W);
    // The covariance-block rows start .. start + b(b+1)/2 - 1 of that product,
    // from the animal sums Uv, Uw of V and W (m x b k; Uv already multiplied by
    // the block's kinship). Returns the first row after the block.
    int fill_dV_bilinear_test_day_rr_pcg_slq(const Eigen::MatrixXd& L, const Eigen::MatrixXd& KUv,
                                             const Eigen::MatrixXd& Uw, int start, Eigen::MatrixXd& U) const;

private:
    const DenseTestDayRRData& data_;
    const KernelMatrix& K_;
    const Eigen::MatrixXd& Ka_;
    const Eigen::MatrixXd& Kpe_;
    const Eigen::MatrixXd& La_;
    const Eigen::MatrixXd& Lpe_;
    const Eigen::VectorXd& resid_;
    int n_theta_ = 0;
    Eigen::VectorXd r_, d_;
    const Eigen::MatrixXd* VinvX_ = nullptr;
    const Eigen::LDLT<Eigen::MatrixXd>* XtVinvX_ = nullptr;
    // Work matrices, reused by every product of one evaluation.
    Eigen::MatrixXd U_, KU_, G_, Uw_;
};

}  // namespace quennix
