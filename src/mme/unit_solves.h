#pragma once
// Columns and diagonal entries of C^-1 by solves with unit right-hand sides or
// from the selected inverse of the factor, and the prediction error variances
// and reliabilities they give. C is assembled with the variances divided in, so
// an animal's diagonal entry of C^-1 is its PEV.
#include <Eigen/Dense>

#include <functional>
#include <string>
#include <vector>

#include "mme/c_solver.h"
#include "numerics/selected_inverse.h"
#include "report/reliability_stats.h"

namespace quennix {

class Logger;

// Unit right-hand sides solved per block by the reliability functions.
constexpr int RELIABILITY_BLOCK = 64;

// x = column i of C^-1 (0 <= i < n). Under PCG an x of length n is the start.
bool solve_unit_col(CSolver& solver, int n, int i, Eigen::VectorXd& x);
// X = columns start .. start + count - 1 of C^-1 (n x count).
bool solve_unit_block(const CSolver& solver, int n, int start, int count, Eigen::MatrixXd& X);
// X(:, k) = column columns[k] of C^-1; false, X unchanged, when an index is
// outside [0, n).
bool solve_selected_unit_columns(const CSolver& solver, int n, const std::vector<int>& columns, Eigen::MatrixXd& X);

class DeflatedStarts;

// Columns 0 .. count - 1 of C^-1 (C of order n) in blocks of `width` unit columns, each block
// under PCG from its deflated start when `starts` holds vectors (else from
// zero); the unit columns, the solutions and block PCG's work blocks are kept
// from block to block (on a large C each is some hundred MiB, otherwise
// allocated and faulted in anew per block). take(j0, X) receives each block
// in order, X holding columns j0 .. j0 + X.cols() - 1, whose leading `rows`
// rows are solved for (under PCG the rest are the start's: the fixed effects'
// block of C^-1 needs no more). The blocks start at column `first`; with
// `go_on`, the solves stop (true) before a block when it says no; with
// `abandon`, a block under PCG gives up (false) at an iteration where it says
// yes. False, from the first block that fails on (a C of another order than n
// included), for a count outside [0, n], a width below 1, rows outside
// [count, n] or a first column outside [0, count].
//
// With `energy` > 0, under PCG with a preconditioner M below C
// (CSolver::preconditioner_below_C) and zero starts, a column of unit row u
// stops once block PCG's bound of r'C^-1 r (at most r'M^-1 r) is at most
// energy x_u: x_u = e_u'x grows towards e_u'C^-1 e_u from below, so the
// column's relative error in C's norm is then at most sqrt(energy). The
// columns are then solved in every row and `take` receives their residuals
// too (R; null otherwise), for entries of C^-1 to second order
// (UnitColumnEstimates).
using UnitBlockTake = std::function<void(int j0, const Eigen::MatrixXd& X, const Eigen::MatrixXd* R)>;
bool solve_leading_unit_blocks(const CSolver& solver, int n, int count, int width, int rows,
                               const DeflatedStarts* starts, const UnitBlockTake& take, int first = 0,
                               const std::function<bool()>& go_on = {}, const std::function<bool()>& abandon = {},
                               double energy = 0.0);
// Whether solve_leading_unit_blocks stops on `energy` with this solver.
bool unit_solves_stop_in_energy(const CSolver& solver, const DeflatedStarts* starts, double energy);

enum class SelectedInverseOutcome { OK, FAILED, BEYOND_BUDGET };
// Z = C^-1 on the pattern of the factor of C (order `rows`) at the solver's
// current set-up: under LDLT from the solver's own factor; under PCG from one
// sparse Cholesky of the assembled C (CSolver::assemble_C) when the symbolic
// analysis puts its factor within the solver's factor_budget_bytes, else
// BEYOND_BUDGET after a log line naming the estimated size (also when the
// set-up cannot assemble C). The route goes to the log. FAILED: no factor, a C
// of another order, or an indefinite C. Holds, beside the solver, one array
// the size of the factor (two under PCG while it runs).
SelectedInverseOutcome selected_inverse_of_C(CSolver& solver, std::int64_t rows, SelectedInverse& Z, Logger& log);

// PEV and reliability 1 - PEV / sigma2 of the trailing animal block
// [start, start + count) of C: under LDLT from the selected inverse of the
// factor (one pass, every animal; OpenMP's thread count), under PCG from one
// sparse Cholesky of the final C within the solver's memory budget or by block
// solves of 64 unit columns (see below); the log names the route. A diagonal entry of C^-1
// that is not a finite positive number gives NaN for both (counted in one
// warning), never a reliability of 1. Invalid (and silent) for sigma2 <= 0,
// count <= 0 or start < 0; invalid with a log line when the inversion or a
// block solve fails (C of another size than start + count included).
//
// `inverse` (here and below): when it holds a selected inverse of this C, its
// diagonal serves without another factorisation (the fixed-effect report may
// have taken it); when it holds none, the one taken here is left in it.
ReliabilityStats computeMMEUnivariateReliability(CSolver& solver, int start, int count, double sigma2, Logger& log,
                                                 SelectedInverse* inverse = nullptr);

// The same for the two per-animal blocks of a C of order p + 2q: the first
// effect at [p, p + q), the second at [p + q, p + 2q), each against its own
// variance. reported_point is the parameter point of the reported variances in
// the model's own order: a solver set up at any other point (set_up_at) is
// refused with a log line. Invalid and silent for q <= 0, p < 0 or a variance
// that is not positive. Under PCG, when the set-up can assemble C
// (CSolver::assemble_C) and the symbolic analysis puts its factor within
// factor_budget_bytes, the diagonal comes from one sparse Cholesky of it and
// its selected inverse; else from block PCG, 64 unit columns at a time.
// Two traits: genetic block of trait 1, then of trait 2.
BivarReliabilityStats computeMMEBivariateReliability(CSolver& solver, int p, int q, double sigma2_t1,
                                                     double sigma2_t2, Logger& log,
                                                     const std::vector<double>& reported_point,
                                                     SelectedInverse* inverse = nullptr);
// Repeatability (label "repeatability", second_name "permanent environment")
// and maternal environment ("maternal-environment" for both): animal, then the
// second effect.
RepeatabilityReliabilityStats computeMMERepeatabilityReliability(CSolver& solver, int p, int q,
                                                                 double sigma2_genetic, double sigma2_second,
                                                                 Logger& log, const std::string& label,
                                                                 const std::string& second_name,
                                                                 const std::vector<double>& reported_point,
                                                                 SelectedInverse* inverse = nullptr);
// Direct and maternal genetic effects; their covariance does not enter.
RepeatabilityReliabilityStats computeMMEMaternalGeneticReliability(CSolver& solver, int p, int q,
                                                                   double sigma2_direct, double sigma2_maternal,
                                                                   Logger& log,
                                                                   const std::vector<double>& reported_point,
                                                                   SelectedInverse* inverse = nullptr);

}  // namespace quennix
