#pragma once
// The sparse single-step H-inverse from an existing A-inverse:
//   H^-1 = A^-1 + P (tau Gblend^-1 - omega A22^-1) P'
// with Gblend = (1 - w) G + w A22 + e I, A22 the pedigree relationships of the
// genotyped individuals and P placing them at their rows of the A-inverse. The
// dense work is in double precision through LAPACK, the result single precision.
#include <Eigen/Dense>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "pedigree/sparse_inverse.h"

namespace quennix {

// The blend weight of A22 in Gblend and the ridge on its diagonal, as every run uses them.
constexpr float HINV_BLEND_WEIGHT = 0.05f;
constexpr float HINV_RIDGE = 1e-6f;

// The position of every genotype ID among the A-inverse's IDs, in genotype order.
// Throws std::runtime_error "Duplicate ID in A_names: X", "Duplicate ID in
// G_names: X" or "Genotyped ID not found in A_names: X" (the first in genotype
// order).
std::vector<std::int64_t> genotyped_positions(const std::vector<std::string>& ainv_ids,
                                              const std::vector<std::string>& geno_ids);

// Ainv (n x n, both triangles) with its IDs; A22 (m x m, double, inbreeding
// included) and G (m x m) in the order of the genotype IDs, every one of which
// must be an Ainv ID. A22 and G are taken over (pass temporaries or std::move
// them): their storage becomes the work space, so the route holds about two
// m x m double matrices at its peak, never one over the whole pedigree. The
// result keeps the Ainv ID order and pattern and stores every position of the
// genotyped block. Throws std::runtime_error with the message of the first failed
// check: sizes against ID lists, repeated or missing IDs, non-finite inputs,
// "LDLT failed on A22" / "LDLT failed on Gblend" when a factor has a zero or
// non-finite pivot, and a result too large for 32-bit indices. A22 or Gblend
// that is invertible but not positive definite gives a warning on `report`.
SparseMatrixWithIDsF Hinv_from_existing_A_and_Ainv(const SparseInverseF& Ainv, const std::vector<std::string>& ainv_ids,
                                                   Eigen::MatrixXd A22, Eigen::MatrixXf G,
                                                   const std::vector<std::string>& geno_ids, float tau, float omega,
                                                   float w = HINV_BLEND_WEIGHT, float e = HINV_RIDGE,
                                                   std::ostream* report = nullptr);

}  // namespace quennix
