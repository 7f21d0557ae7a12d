#pragma once
// The random-regression test-day model on the sparse mixed-model equations:
//   y = X b + Z~ u + Z~ p + e,  var(u) = Ka (x) A,  var(p) = Kpe (x) I_N,
//   var(e) = diag(r_class),
// with A given by its sparse inverse over N IDs and Z~ putting each record's b
// Legendre values on its animal. Unknowns, p + 2 N b of them: the fixed
// effects, then the genetic coefficients coefficient-major (coefficient k of ID
// a at p + k N + a), then the permanent-environment (PE) ones the same way
// (p + N b + k N + a). PE coefficients exist for every ID; an ID without
// records holds only the prior Kpe^-1 there.
//   C = W' R^-1 W + blockdiag(0, Ka^-1 (x) Ainv, Kpe^-1 (x) I_N).
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <string>
#include <vector>

#include "mme/c_solver.h"
#include "mme/sparse_products.h"
#include "testday/test_day_data.h"

namespace quennix {

struct SparseTestDayRRData {
    int n_ids = 0;      // N, the dimension of the relationship inverse
    int n_records = 0;  // n
    int n_fixed = 0;    // p
    int n_coef = 0;     // b
    int n_classes = 0;
    SpMatRow X;                     // n x p, only entries that differ from 0
    Eigen::VectorXd y;              // n
    Eigen::MatrixXd Phi;            // n x b
    std::vector<int> record_class;  // n
    std::vector<int> record_id;     // n; outside [0, N): no genetic or PE effect
    std::vector<std::string> fixed_names;
};

// The record's ID index names a row of the relationship inverse.
inline bool rr_valid_id(int a, int N) { return a >= 0 && a < N; }

// Converts the test-day data set (its dense X, or the sparse design the reader
// built for this route when X is empty). Throws std::runtime_error when the
// record count or the dimension p + 2 N b of the equations is beyond the
// 32-bit indices of the sparse solvers.
SparseTestDayRRData make_sparse_test_day_rr_data(const DenseTestDayRRData& data);

// p + 2 N b, in 64 bits.
std::int64_t test_day_rr_mme_dimension(const SparseTestDayRRData& d);

// out = W' v (v of length n; out of length p + 2 N b).
void Wt_times_vec_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& v, Eigen::VectorXd& out);

// out = W s for s given as beta (p) and the N x b coefficient matrices.
void W_times_sol_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& beta, const Eigen::MatrixXd& Ua,
                             const Eigen::MatrixXd& Upe, Eigen::VectorXd& out);

// W s for s as one vector in the order of the unknowns.
Eigen::VectorXd W_times_unknowns_test_day_rr(const SparseTestDayRRData& d, const Eigen::VectorXd& s);

// C assembled (both triangles). Its pattern depends on the data alone, never
// on Ka, Kpe or the residuals, so every set-up of a run reuses one ordering and
// symbolic analysis. Ka_inv and Kpe_inv are b x b; w holds 1 / r per record.
SpMat assemble_C_test_day_rr(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka_inv,
                             const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w);

// C's pattern kept for a run, with the place among C's values of every term
// the assembly sums: C at a new parameter point is its values refilled, the
// same numbers as assemble_C_test_day_rr bit for bit, without triplets. Ainv
// and d must outlive it unchanged.
class TestDayRRCPattern {
public:
    TestDayRRCPattern(const SpMat& Ainv, const SparseTestDayRRData& d);
    // Built on exactly these objects.
    bool belongs_to(const SpMat& Ainv, const SparseTestDayRRData& d) const;
    SpMat values_at(const Eigen::MatrixXd& Ka_inv, const Eigen::MatrixXd& Kpe_inv, const Eigen::VectorXd& w) const;
    std::int64_t nonzeros() const { return C_.nonZeros(); }

private:
    const SpMat* ainv_;
    const SparseTestDayRRData* data_;
    SpMat C_;
    std::vector<int> fixed_places_, other_places_;
};

// Sets the solver up with C at (Ka, Kpe, resid_var): the assembled C factorised
// under LDLT, the matrix-free operator with its Jacobi diagonal under PCG (the
// data set and Ainv must then outlive the solves). With want_logdet PCG
// estimates log|C|; LDLT always has it exactly. False, without a message, on a
// residual vector of the wrong length, a residual that is not a finite positive
// number, a record class outside it, a Ka or Kpe that is not positive definite
// or a failed set-up.
bool build_C_and_factorize_test_day_rr_uni(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka,
                                           const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid_var,
                                           CSolver& solver, bool want_logdet);

// The same from the lower factors La, La' = Ka and Lpe, as theta holds them:
// the inverses come from the factors by triangular solves, so a nearly singular
// Ka is inverted as accurately as its factor allows. Under LDLT C is refilled
// on `pattern` when it belongs to Ainv and d.
bool build_C_and_factorize_test_day_rr_factors(const SpMat& Ainv, const SparseTestDayRRData& d,
                                               const Eigen::MatrixXd& La, const Eigen::MatrixXd& Lpe,
                                               const Eigen::VectorXd& resid_var, CSolver& solver, bool want_logdet,
                                               const TestDayRRCPattern* pattern = nullptr);

// The parameter point a set-up at (Ka, Kpe, resid_var) records in the solver.
std::vector<double> test_day_rr_setup_point(const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                            const Eigen::VectorXd& resid_var);

// (L L')^-1 = L^-T L^-1 for a lower factor L with a positive diagonal; false
// otherwise or when the result is not finite.
bool rr_inverse_from_factor(const Eigen::MatrixXd& L, Eigen::MatrixXd& K_inv);
// The inverse of a positive definite b x b matrix through its Cholesky factor;
// false when the factorisation fails.
bool rr_spd_inverse(const Eigen::MatrixXd& K, Eigen::MatrixXd& K_inv);

// 1 / r of each record's class; false when a class is outside resid_var or a
// variance is not a finite positive number.
bool rr_record_weights(const SparseTestDayRRData& d, const Eigen::VectorXd& resid_var, Eigen::VectorXd& w);

}  // namespace quennix
