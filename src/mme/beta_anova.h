#pragma once
// Fixed effects of a solved sparse MME model: estimates with standard errors from
// the diagonal of C^-1, z statistics and normal p-values (prefix + ".beta"), and a
// per-factor test of the fixed-effect terms (prefix + ".anova"): an F table when
// the residual variance and degrees of freedom are known, a Wald chi-square table
// otherwise. Tables are also printed on `out` (standard output in a run).
#include <Eigen/Dense>

#include <ostream>
#include <string>
#include <vector>

#include "core/output_file.h"
#include "mme/c_solver.h"

namespace quennix {

class Logger;
class SelectedInverse;

// Writes into `files` (committed by the caller with the rest of its outputs).
// names and beta are the p fixed effects, in the order of the first p rows of C;
// m is the order of C, which must be set up at the model's final point; C^-1
// times beta_cov_scale is the covariance of beta (1 unless C was set up on a
// rescaled trait). Tables and warnings go to `out`, the routes taken to `log`.
//
// Where C^-1's entries come from. `inverse`, when it holds a selected inverse
// of this C (order m), gives the standard errors and every factor's block that
// lies on its pattern. When it holds none, the backend is PCG and the standard
// errors need more than one block of unit-column solves, C's fixed block is
// taken from one sparse Cholesky within C.factor_budget_bytes:
// - with `inverse` not null (the caller's reliabilities will read it), the
//   selected inverse of the assembled C, left in *inverse;
// - otherwise, or when that factor passes the budget, the whole fixed block
//   exactly as the inverse of the Schur complement of C without its p
//   fixed-effect rows (one factor of the random effects' block, p solves,
//   every standard error and Wald test from it); without `inverse` the
//   selected inverse of C serves first only when those p solves would cost
//   more flops than a factorisation of that block. A C whose random-effect
//   block or Schur complement is not positive definite gives NA everywhere.
// A factor whose block is not at hand (off the pattern, or no inverse) is
// tested without its columns of C^-1: with V = (C^-1)_HH, V^-1 is the Schur
// complement C_HH - C_HR C_RR^-1 C_RH, so W = b'V^-1 b takes one solve with
// C_RR by its own sparse Cholesky, when C can be assembled and that factor
// fits the same budget. Everything else by unit-column solves with C in
// blocks within 256 MiB of right-hand sides and solutions, the standard
// errors' solves keeping the fixed block for the ANOVA when it fits 1 GiB. A
// factor that needs a covariance block beyond 1 GiB gets an NA row and a
// warning on `out`, and so does one whose factorisation fails or whose W is not
// finite. Returns whether a ".anova" was written (none when no coefficient
// belongs to a factor).
bool write_beta_and_anova_from_solver(OutputSet& files, const std::string& out_prefix,
                                      const std::vector<std::string>& names, const Eigen::VectorXd& beta,
                                      CSolver& C, int p, int m, double sigma2e, int df_res, std::ostream& out,
                                      Logger& log, double beta_cov_scale = 1.0, SelectedInverse* inverse = nullptr);

// Unit columns of C^-1 (order m) the report solves per block: as many as 256
// MiB of right-hand sides and solutions hold, at least one.
int fixed_effect_columns_per_block(int m);

// The ANOVA factor of a coefficient name: "T1:"/"T2:" keep their trait prefix;
// Intercept and mu have none; "F<k>" is "Covar_<k>" and "Q<k>" "QCovar_<k>" for a
// leading digit run of value k >= 1; otherwise inferAnovaFactorName.
std::string mme_anova_factor_name(const std::string& name);

// Regularised upper incomplete gamma Q(a, x): the chi-square upper tail with 2a
// degrees of freedom at 2x. NaN for x < 0 or a <= 0; 1 at x = 0.
double regularized_upper_gamma(double a, double x);

}  // namespace quennix
