#pragma once
// The sparse single-step H-inverse from an existing A-inverse:
//   H^-1 = A^-1 + P (tau Gblend^-1 - omega A22^-1) P'
// with Gblend = (1 - w) G + w A22 + e I, A22 the pedigree relationships of the
// genotyped individuals and P placing them at their rows of the A-inverse. The
// dense work is in double precision, the result single precision.
#include <Eigen/Dense>
#include <string>
#include <vector>

#include "pedigree/sparse_inverse.h"

namespace quennix {

// The blend weight of A22 in Gblend and the ridge on its diagonal, as every run uses them.
constexpr float HINV_BLEND_WEIGHT = 0.05f;
constexpr float HINV_RIDGE = 1e-6f;

// Ainv (n x n, both triangles) with its IDs; A (p x p) with the pedigree IDs, of
// which only the Ainv IDs are used; G (m x m) with the genotype IDs, every one of
// which must be an Ainv ID. The result keeps the Ainv ID order and pattern and
// stores every position of the genotyped block. Throws std::runtime_error with the
// message of the first failed check: sizes against ID lists, repeated IDs, IDs
// missing from A or from the Ainv IDs, non-finite inputs, an LDLT of A22 or Gblend
// that breaks down or leaves a zero or non-finite pivot, and a result too large
// for 32-bit indices.
SparseMatrixWithIDsF Hinv_from_existing_A_and_Ainv(const SparseInverseF& Ainv, const std::vector<std::string>& ainv_ids,
                                                   const Eigen::MatrixXf& A, const std::vector<std::string>& ped_ids,
                                                   const Eigen::MatrixXf& G, const std::vector<std::string>& geno_ids,
                                                   float tau, float omega, float w = HINV_BLEND_WEIGHT,
                                                   float e = HINV_RIDGE);

}  // namespace quennix
