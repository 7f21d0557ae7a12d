/*
 * Solves the mixed-model equations on the standardised records at the final variance components,
 * then returns effects and prediction error variances in the trait's units. Both entry points
 * derive the same standardised point, and the solve leaves C set up there. The reliability pass
 * reads C in that state, so prediction must run first, with the same params and fit_point.
 */
#include "mme/sparse_single_predict.h"

#include <stdexcept>

#include <omp.h>

#include "core/run_log.h"
#include "mme/unit_solves.h"
#include "numerics/selected_inverse.h"
#include "numerics/sparse_cholesky.h"

namespace quennix {

namespace {

// Variances shrink by the square of the scale: with s = 10, sa2 = 30 and se2 = 70 become 0.3 and
// 0.7. The fit's own point is taken unchanged, since dividing back could differ from it in the
// last bits.
Params1 standardised_point(const TraitScale& units, const Params1& params, const Params1* fit_point) {
    if (fit_point != nullptr) return *fit_point;
    const double s2 = units.s * units.s;
    return Params1{params.sa2 / s2, params.se2 / s2, true};
}

}  // namespace

SparseSinglePrediction predict_sparse_single_trait(const SpMat& Ainv, const StandardisedPack1& standardised,
                                                   const Params1& params, CSolver& C, const Params1* fit_point) {
    const TraitScale& units = standardised.units;
    const Params1 point = standardised_point(units, params, fit_point);
    SparseSinglePrediction out;
    const BLUPSol1 blup = solve_blup_uni(Ainv, standardised.pack, point, C);
    if (!blup.ok) return out;
    // A failed solve has already returned, so a mismatch here is a broken calling contract and
    // throws.
    if (!C.set_up_at(params1_point(point)))
        throw std::logic_error("the coefficient matrix is not set up at the final variance components");
    out.blup.beta = units.beta(blup.beta);
    out.blup.u = units.s * blup.u;
    out.blup.ok = true;
    out.beta_cov_scale = units.variance(1.0);
    return out;
}

ReliabilityStats sparse_single_trait_reliability(CSolver& C, const StandardisedPack1& standardised,
                                                 const Params1& params, const SpMat& Ainv, Logger& log,
                                                 const Params1* fit_point, SelectedInverse* inverse) {
    const Params1 point = standardised_point(standardised.units, params, fit_point);
    if (!C.set_up_at(params1_point(point)))
        throw std::logic_error("the coefficient matrix is not set up at the final variance components");
    ReliabilityStats stats =
        computeMMEUnivariateReliability(C, standardised.pack.p, standardised.pack.N, point.sa2, log, inverse);
    if (!stats.valid) return stats;
    // Each animal's prior variance is sa2 A_ii: an inbred animal's is larger, and
    // its reliability is measured against that, as on the dense routes.
    SparseCholesky ainv_factor;
    SelectedInverse A;
    // The size check keeps the element-wise loop below within both vectors.
    if (!ainv_factor.factorize(Ainv) || !ainv_factor.selected_inverse(omp_get_max_threads(), &A) ||
        A.size() != stats.pev.size()) {
        log << "   ⚠️  Reliability skipped: the relationship matrix's diagonal could not be taken from the "
               "inverse.\n";
        return ReliabilityStats{};
    }
    const Eigen::VectorXd a_ii = A.diagonal();
    // PEV and sa2 are both still on the standardised scale here, so the ratio needs no conversion.
    // With PEV 0.15, sa2 0.3 and A_ii 1.25 it gives 1 - 0.15 / 0.375 = 0.6.
    for (Eigen::Index k = 0; k < stats.pev.size(); ++k)
        stats.reliability(k) = reliability_from_pev(stats.pev(k), point.sa2 * a_ii(k));
    log << "   Reliability column: 1 - PEV / (sigma_a2 * A_ii), A_ii the animal's own diagonal of the "
           "relationship matrix.\n";
    // Rescaled only after the loop, which needs PEV in the same units as point.sa2.
    stats.pev *= standardised.units.variance(1.0);
    return stats;
}

}  // namespace quennix
