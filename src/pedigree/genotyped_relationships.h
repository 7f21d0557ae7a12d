#pragma once
// The pedigree relationships among a few individuals of a large pedigree (the
// genotyped block A22 of single-step), without a matrix over the whole pedigree.
#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace quennix {

// A(targets, targets) in double precision, inbreeding included, for a pedigree
// in parents-first order (parents at positions sire[i], dam[i], -1 unknown,
// always smaller than i) and distinct target positions; row and column k belong
// to targets[k]. The pedigree is cut to the targets and their ancestors, the
// inbreeding of those is computed, and A is applied to unit columns by Colleau's
// method (A = T D T': one pass up the pedigree and one down per block of columns,
// the blocks shared by the OpenMP threads). Equal to the tabular A's entries up
// to rounding; exactly symmetric; the same for any thread count. Memory: the
// m x m result plus a block of columns over the cut pedigree per thread. Throws
// std::invalid_argument on a target outside the pedigree or repeated, or a parent
// that follows its offspring.
//
// `inbreeding` false takes D by Henderson's rules without inbreeding (0.5, 0.75
// or 1): A is then exactly the inverse of the A-inverse that
// ainv_from_parent_positions writes, which is what the observed-only REML needs.
Eigen::MatrixXd relationships_among(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                    const std::vector<std::int64_t>& targets, bool inbreeding = true);

}  // namespace quennix
