#pragma once
// One REML evaluation of the random-regression test-day model on the sparse
// mixed-model equations, and the two products its score and AI are built from:
//   P x = R^-1 x - R^-1 W C^-1 W' R^-1 x,
//   logL = -(log|R| + N (log|Ka| + log|Kpe|) + log|C| + y'Py) / 2,
// without the 2 pi term and without b log|A|, which does not move with theta.
// V (n x n) is never formed; A enters only through solves with its inverse.
#include <Eigen/Dense>

#include <limits>

#include "mme/c_solver.h"
#include "mme/sparse_inverse_solver.h"
#include "testday/sparse_rr_model.h"

namespace quennix {

struct TestDayRRSparseEval {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    double logdet_R = 0.0;
    double logdet_G = 0.0;  // N (log|Ka| + log|Kpe|)
    double yPy = 0.0;
    Eigen::MatrixXd Ka, Kpe, La, Lpe;
    Eigen::VectorXd resid_var;
    double mean_resid_var = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXd Py;  // only when asked for
};

// Leaves the solver set up with C at theta. Not ok (logL -inf) when theta does
// not unpack, C cannot be set up or solved, or logL is not finite; with want_Py
// a failed P y leaves ok false with the likelihood terms filled in. Under LDLT
// C is refilled on `pattern` when it belongs to d and Ainv (the same numbers).
TestDayRRSparseEval eval_test_day_rr_sparse(const SparseTestDayRRData& d, const SpMat& Ainv,
                                            const Eigen::VectorXd& theta, CSolver& solver, bool want_Py,
                                            const TestDayRRCPattern* pattern = nullptr);

// out = P x (x of length n) with C as the solver holds it (the caller keeps it
// at the theta of resid_var).
bool apply_P_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& resid_var, const CSolver& solver,
                         const Eigen::VectorXd& x, Eigen::VectorXd& out);
// The same for every column of X, through one block solve with C.
bool apply_P_block_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& resid_var, const CSolver& solver,
                               const Eigen::MatrixXd& X, Eigen::MatrixXd& out);

// out = (dV / d theta_k) x, with La, Lpe and resid_var from eval; a genetic k
// costs one solve with Ainv for b right-hand sides.
bool apply_dV_test_day_rr_theta(const SparseInverseSolver& ainv_solver, const SparseTestDayRRData& d,
                                const TestDayRRSparseEval& eval, const Eigen::VectorXd& x, int k, Eigen::VectorXd& out);
// Column k = (dV / d theta_k) x for every k, every genetic column from one solve
// with Ainv.
bool apply_dV_all_test_day_rr(const SparseInverseSolver& ainv_solver, const SparseTestDayRRData& d,
                              const TestDayRRSparseEval& eval, const Eigen::VectorXd& x, Eigen::MatrixXd& out);

namespace detail {

// T (N x b): row a = sum over the records i of ID a of x_i Phi(i, .).
Eigen::MatrixXd rr_records_to_ids(const SparseTestDayRRData& d, const Eigen::Ref<const Eigen::VectorXd>& x);
// dK of component k < b(b+1) (genetic or PE factor entry).
Eigen::MatrixXd rr_component_dK(const TestDayRRSparseEval& eval, int k);

}  // namespace detail

}  // namespace quennix
