#pragma once
// The observed-only route of sparse MME REML: for a large pedigree with few
// records, the variance components are estimated by dense REML on A22, the
// relationship block of the animals with records, and then reused for BLUP with
// the full inverse. This is the automatic trigger and the chooser that obtains
// A22 by the cheapest route that works.
#include <string>
#include <vector>

#include "mme/observed_a22.h"
#include "mme/sparse_inverse_solver.h"
#include "mme/sparse_products.h"

namespace quennix {

class Logger;

// True exactly when 1 <= nobs <= 30000, n_all >= 1 and
// n_all >= max(nobs + 5000, 4 nobs): many more animals than records.
bool should_use_observed_dense_reml_for_mme(int n_all, int nobs);

// A22 of the animals at `observed` (positions in the inverse, distinct), in that
// order, tried in turn from:
//  1. a dense relationship file pair kinship_prefix(.A).bin/.id holding every
//     observed ID, accepted only when a few of its columns equal solves with the
//     run's inverse (a genomic matrix under the same prefix is not A);
//  2. the pedigree file, when one is given (its failure ends the chooser; a
//     pedigree whose A22 differs from solves with the run's inverse in a few
//     columns throws FatalInputError);
//  3. the pedigree recovered from a parents-first Henderson inverse;
//  4. the Schur complement of the inverse onto the observed animals;
//  5. one solve with the run's inverse solver per observed animal.
// `inverse` is the run's working inverse, `ainv_scale` the factor it was
// multiplied by after reading (--normalize; 1 otherwise): every route returns A22
// at the scale of that working inverse. `solver` is prepared for it; maxit and
// tol are the run's PCG settings. Throws std::runtime_error when no route works.
ObservedA22BuildResult load_or_extract_observed_A22_for_mme_reml(const SpMat& inverse, double ainv_scale,
                                                                 const std::string& kinship_prefix,
                                                                 const std::string& pedigree_path,
                                                                 const SparseInverseSolver& solver,
                                                                 const std::vector<std::string>& ids,
                                                                 const std::vector<int>& observed, int maxit,
                                                                 double tol, Logger& log);

// The chooser's own steps 3 and 5, callable alone.
// Step 3: A among the observed animals of the pedigree recovered from the
// inverse (read at 1 / ainv_scale), by Colleau's product over them and their
// ancestors with Henderson's D (no inbreeding), divided by ainv_scale.
ObservedA22BuildResult build_observed_A22_from_recovered_pedigree_ainv(const SpMat& inverse, double ainv_scale,
                                                                       const std::vector<int>& observed, Logger& log);
// Step 5: one solve with the run's inverse solver per observed animal.
ObservedA22BuildResult extract_observed_A22_from_ainv(const SparseInverseSolver& solver,
                                                      const std::vector<int>& observed, Logger& log);

}  // namespace quennix
