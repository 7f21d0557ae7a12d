#pragma once
// Pieces the two-trait model's files share: the per-animal residual weight
// matrices and the assembly of W'BW + G-block systems (C itself, and the
// matrices whose weighted sums against C^-1 give the exact traces).
#include <Eigen/Dense>

#include <cstdint>
#include <functional>

#include "mme/mme_bivar_model.h"

namespace quennix::detail {

// The 2 x 2 weights of one animal's records: R0^-1 with both traits, 1/se1 or
// 1/se2 in its corner with one; rows of an absent trait are zero.
struct BivarAnimalWeights {
    Eigen::Matrix2d W = Eigen::Matrix2d::Zero();
};
BivarAnimalWeights bivar_weights(const RInvCache& cache, bool has1, bool has2);

// (animal, has trait 1, has trait 2) -> its weights.
using BivarWeightFn = std::function<BivarAnimalWeights(std::int32_t, bool, bool)>;

bool bivar_shapes_agree(const SpMat& Ainv, const DataPack2& pack);
Eigen::Matrix2d g0_inverse(const Params2& params);
// f = W s (nobs entries) for s = [b | a1 | a2].
Eigen::VectorXd bivar_W_times(const DataPack2& pack, const Eigen::VectorXd& s);

// sum over animals of W_a' B_a W_a (weights given) plus ginv (x) Ainv from
// Ainv's upper triangle (ginv given), both triangles stored. Positions are
// stored whatever the weight, so every such matrix lies on C's pattern.
SpMat assemble_bivar_system(const SpMat& Ainv, const DataPack2& pack, const BivarWeightFn& weights,
                            const Eigen::Matrix2d* ginv);

}  // namespace quennix::detail
