#pragma once
// Columns and diagonal entries of C^-1 by solves with unit right-hand sides or
// from the selected inverse of the factor, and the prediction error variances
// and reliabilities they give. C is assembled with the variances divided in, so
// an animal's diagonal entry of C^-1 is its PEV.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "mme/c_solver.h"
#include "report/reliability_stats.h"

namespace quennix {

class Logger;

// Unit right-hand sides solved per block by the reliability functions.
constexpr int RELIABILITY_BLOCK = 64;

// x = column i of C^-1 (0 <= i < n). Under PCG an x of length n is the start.
bool solve_unit_col(CSolver& solver, int n, int i, Eigen::VectorXd& x);
// X = columns start .. start + count - 1 of C^-1 (n x count).
bool solve_unit_block(CSolver& solver, int n, int start, int count, Eigen::MatrixXd& X);
// X(:, k) = column columns[k] of C^-1; false, X unchanged, when an index is
// outside [0, n).
bool solve_selected_unit_columns(CSolver& solver, int n, const std::vector<int>& columns, Eigen::MatrixXd& X);

// PEV and reliability 1 - PEV / sigma2 of the trailing animal block
// [start, start + count) of C: under LDLT from the selected inverse of the
// factor (one pass, every animal; OpenMP's thread count), under PCG by block
// solves of 64 unit columns; the log names the route. A diagonal entry of C^-1
// that is not a finite positive number gives NaN for both (counted in one
// warning), never a reliability of 1. Invalid (and silent) for sigma2 <= 0,
// count <= 0 or start < 0; invalid with a log line when the inversion or a
// block solve fails (C of another size than start + count included).
ReliabilityStats computeMMEUnivariateReliability(CSolver& solver, int start, int count, double sigma2, Logger& log);

}  // namespace quennix
