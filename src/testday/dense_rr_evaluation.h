#pragma once
// The exact REML evaluation of the random-regression test-day model on dense
// record-level matrices:
//   V(i, j) = (phi_i' Ka phi_j) Kr(i, j) + [same animal] (phi_i' Kpe phi_j) + [i = j] r_i,
// phi_i the Legendre row of record i, Kr the kinship of the two records'
// animals, r_i the residual variance of the record's DIM class; and
//   logL = -(log|V| + log|X' V^-1 X| + y' P y) / 2   (no 2 pi term).
#include <Eigen/Dense>

#include <limits>

#include "numerics/dense_cholesky.h"
#include "testday/rr_record_kinship.h"
#include "testday/test_day_data.h"

namespace quennix {

struct TestDayRRDenseEval {
    bool ok = false;
    double logL = -std::numeric_limits<double>::infinity();
    Eigen::MatrixXd Ka;   // b x b genetic coefficient covariance
    Eigen::MatrixXd Kpe;  // b x b permanent-environment coefficient covariance
    double mean_resid_var = std::numeric_limits<double>::quiet_NaN();  // mean over the classes
    Eigen::VectorXd resid_var;       // C
    Eigen::VectorXd resid_var_rows;  // n
    Eigen::VectorXd beta;            // GLS fixed effects
    Eigen::MatrixXd XtVinvX_inv;     // (X' V^-1 X)^-1, p x p
    Eigen::VectorXd Py;              // P y = V^-1 (y - X beta)
    double jitter_V = 0.0;           // ridge the factorisation of V needed (0: none)
    double jitter_XtVinvX = 0.0;     // ridge the factorisation of X' V^-1 X needed
    // One n x n matrix holds both V and its factor, so that an evaluation costs
    // one such matrix beside the caller's Kr: the lower triangle is the LAPACK
    // factor L of V + jitter_V I (what the score and AI reuse), the strict
    // upper triangle is V's, and V's diagonal is kept apart.
    LapackLLT cholV;
    Eigen::VectorXd V_diag;

    // V as built, exactly symmetric and without jitter (n x n, formed on each
    // call; empty unless ok).
    Eigen::MatrixXd V() const;
};

// Never throws for numerical reasons: a theta that does not unpack, a V that is
// not positive definite even with the largest ridge, an X' V^-1 X that cannot
// be factorised or a log-likelihood that is not finite give the empty record
// (ok false, logL -inf). The ridges grow tenfold from 1e-10 times the mean
// diagonal of the matrix, so they follow the trait's units. Kr must be n x n.
TestDayRRDenseEval eval_test_day_rr_dense(const DenseTestDayRRData& data, const RRRecordKinship& Kr,
                                          const Eigen::VectorXd& theta);

namespace detail {

// Records of each animal in ascending order, as offsets into one index list:
// animal a holds records[start[a] .. start[a + 1]).
struct RecordsByAnimal {
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> records;
};
RecordsByAnimal records_by_animal(const DenseTestDayRRData& data);

// The first ridge of the jitter schedules: 1e-10 times the mean absolute
// diagonal (1e-10 when that is 0 or not finite).
double first_rr_jitter(const Eigen::Ref<const Eigen::VectorXd>& diagonal);

// Copies the strict upper triangle onto the lower one, in cache-sized tiles.
void copy_upper_to_lower(Eigen::MatrixXd& A);

// Throws std::invalid_argument (naming `who`) unless Kr, X, y and the record
// lists all have the data set's n rows: a caller's mistake, not the user's.
void require_rr_sizes(const DenseTestDayRRData& data, const RRRecordKinship& Kr, const char* who);

}  // namespace detail

}  // namespace quennix
