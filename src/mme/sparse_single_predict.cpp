#include "mme/sparse_single_predict.h"

#include <stdexcept>

#include "mme/unit_solves.h"

namespace quennix {

namespace {

Params1 standardised_point(const TraitScale& units, const Params1& params) {
    const double s2 = units.s * units.s;
    return Params1{params.sa2 / s2, params.se2 / s2, true};
}

}  // namespace

SparseSinglePrediction predict_sparse_single_trait(const SpMat& Ainv, const StandardisedPack1& standardised,
                                                   const Params1& params, CSolver& C) {
    const TraitScale& units = standardised.units;
    const Params1 point = standardised_point(units, params);
    SparseSinglePrediction out;
    const BLUPSol1 blup = solve_blup_uni(Ainv, standardised.pack, point, C);
    if (!blup.ok) return out;
    if (!C.set_up_at(params1_point(point)))
        throw std::logic_error("the coefficient matrix is not set up at the final variance components");
    out.blup.beta = units.beta(blup.beta);
    out.blup.u = units.s * blup.u;
    out.blup.ok = true;
    out.beta_cov_scale = units.variance(1.0);
    return out;
}

ReliabilityStats sparse_single_trait_reliability(CSolver& C, const StandardisedPack1& standardised,
                                                 const Params1& params, Logger& log) {
    const Params1 point = standardised_point(standardised.units, params);
    if (!C.set_up_at(params1_point(point)))
        throw std::logic_error("the coefficient matrix is not set up at the final variance components");
    ReliabilityStats stats =
        computeMMEUnivariateReliability(C, standardised.pack.p, standardised.pack.N, point.sa2, log);
    if (stats.valid) stats.pev *= standardised.units.variance(1.0);
    return stats;
}

}  // namespace quennix
