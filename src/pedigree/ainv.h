#pragma once
// The sparse inverse of the numerator relationship matrix, written down from the
// pedigree without forming A.
#include <string>
#include <vector>

#include "pedigree/pedigree_rows.h"
#include "pedigree/sparse_inverse.h"

namespace quennix {

// A-inverse in the row and column order of `order` (copied into `ids`), by
// Henderson's rules without inbreeding (2, 4/3 or 1 on an individual's diagonal),
// summed in single precision. It is the exact inverse of A when no parent is
// inbred. With selfing the parent receives the sire-dam pair too, so the matrix
// stays positive definite. Both triangles are stored, rows ascending within each
// column. An ID of the order without a map entry contributes nothing. Prints
// "Finish A sparse inverse matrix construction : ..." to standard output.
// Throws std::runtime_error when a known parent is not in the order.
SparseInverseF build_Ainv_from_pedigree(const PedigreeMap& map, const std::vector<std::string>& order,
                                        std::vector<std::string>& ids);

}  // namespace quennix
