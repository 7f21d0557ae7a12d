#pragma once
// The dense numerator relationship matrix A of a pedigree, by the tabular method.
#include <Eigen/Dense>

#include "pedigree/pedigree.h"

namespace quennix {

// A (n x n, single precision, both triangles) with row and column i belonging to
// pedigree.ids[i]; inbreeding enters through A(sire, dam). Needs the parents-first
// order of a Pedigree. Throws std::runtime_error when n x n values cannot be held.
Eigen::MatrixXf build_relationship_matrix(const Pedigree& pedigree);

}  // namespace quennix
