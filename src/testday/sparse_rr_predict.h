#pragma once
// Prediction on the sparse test-day equations at the final covariances: the
// BLUP of the fixed effects and of every animal's genetic and permanent-
// environment (PE) Legendre coefficients, and the prediction-error covariance
// blocks of those coefficients from the selected inverse of C's factor.
#include <Eigen/Dense>

#include "mme/c_solver.h"
#include "mme/sparse_products.h"
#include "numerics/selected_inverse.h"
#include "testday/rr_reliability.h"
#include "testday/sparse_rr_model.h"

namespace quennix {

class Logger;

struct BLUPSolTestDayRR {
    bool ok = false;               // the set-up and the solve both succeeded
    Eigen::VectorXd beta;          // p, in the column order of X
    Eigen::MatrixXd genetic_coef;  // N x b, row = ID of the inverse
    Eigen::MatrixXd pe_coef;       // N x b; rows of animals without records are 0
};

// Sets the solver up at (Ka, Kpe, resid_var) and solves C x = W' R^-1 y. The
// solver stays set up there for the reliabilities and the fixed-effect SEs.
// Not ok (and empty) when the set-up fails (a record class outside resid_var,
// a covariance that is not positive definite) or the solution is not finite.
BLUPSolTestDayRR solve_blup_test_day_rr_uni(const SpMat& Ainv, const SparseTestDayRRData& d, const Eigen::MatrixXd& Ka,
                                            const Eigen::MatrixXd& Kpe, const Eigen::VectorXd& resid_var,
                                            CSolver& solver);

// Every animal's b x b genetic, PE and cross blocks of C^-1 (C is built with
// the variances divided in, so they are the prediction-error covariances) and
// the PEVs and reliabilities against the diagonals of Ka and Kpe, all from one
// selected inversion (mme/unit_solves.h: the solver's own factor under LDLT;
// under PCG one sparse Cholesky of the final C when it fits in memory). A
// diagonal of C^-1 that is not a finite positive number gives NaN PEV and
// reliability (one warning counts them); a prior Ka(r, r) <= 0 gives NaN
// reliabilities with the PEVs written. Empty and silent when N, b or the
// shapes of Ka and Kpe do not fit d; empty after a log line when the solver is
// not set up at (Ka, Kpe, resid_var), the factor would not fit in memory, or
// the inversion fails. With `keep`, a successful inversion's selected inverse
// is moved there (for the fixed-effect report, which reads its fixed block).
TestDayRRReliabilityStats computeMMETestDayRRReliability(CSolver& solver, const SparseTestDayRRData& d,
                                                         const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                                         const Eigen::VectorXd& resid_var, Logger& log,
                                                         SelectedInverse* keep = nullptr);

}  // namespace quennix
