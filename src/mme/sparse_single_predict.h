#pragma once
// Breeding values, fixed effects and reliabilities of the fitted single-trait
// animal model, solved on the standardised trait (so a trait with a large
// offset or in tiny units meets the solver's relative tolerances as the
// unscaled one does) and returned in the trait's units.
#include "mme/sparse_single_fit.h"
#include "numerics/selected_inverse.h"
#include "report/reliability_stats.h"

namespace quennix {

class Logger;

struct SparseSinglePrediction {
    BLUPSol1 blup;  // fixed effects and breeding values in the trait's units
    // C^-1 as C is left set up, times this, is the covariance of the fixed
    // effects in the trait's units.
    double beta_cov_scale = 1.0;
};

// At params (the fit's, in the trait's units). C is left set up at the
// standardised point on standardised.pack, which must outlive every solve with
// C. blup.ok false when the solve fails. fit_point, when given, is that
// standardised point as the fit on the same standardised records reported it
// (MMEUniFullResult::standardised_params): a C the fit left set up there is
// solved with as it is.
SparseSinglePrediction predict_sparse_single_trait(const SpMat& Ainv, const StandardisedPack1& standardised,
                                                   const Params1& params, CSolver& C,
                                                   const Params1* fit_point = nullptr);

// PEV (in the trait's units) and reliability of every animal from C as
// predict_sparse_single_trait left it at the same params. Reliability is
// 1 - PEV / (sa2 A_ii), A_ii the animal's own diagonal of the relationship
// matrix (1 + its inbreeding), the diagonal of the inverse of Ainv, taken from
// one selected inversion of Ainv's sparse Cholesky factor; without that
// diagonal (Ainv not positive definite) the reliabilities are invalid.
// `inverse` as for computeMMEUnivariateReliability.
ReliabilityStats sparse_single_trait_reliability(CSolver& C, const StandardisedPack1& standardised,
                                                 const Params1& params, const SpMat& Ainv, Logger& log,
                                                 const Params1* fit_point = nullptr,
                                                 SelectedInverse* inverse = nullptr);

}  // namespace quennix
