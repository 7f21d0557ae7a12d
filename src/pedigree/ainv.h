#pragma once
// The sparse inverse of the numerator relationship matrix, written down from the
// pedigree without forming A.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pedigree/pedigree_rows.h"
#include "pedigree/sparse_inverse.h"

namespace quennix {

// A-inverse of the individuals 0..n-1 whose parents sit at positions sire[i] and
// dam[i] (-1 unknown), by Henderson's rules without inbreeding (2, 4/3 or 1 on an
// individual's diagonal). Any order works; the entries falling on one position
// are summed in single precision in the order of the individuals they come from.
// It is the exact inverse of A when no parent is inbred. With selfing the parent
// receives the sire-dam pair too, so the matrix stays positive definite. Both
// triangles are stored, rows ascending within each column. An individual whose
// `contributes` flag is 0 adds nothing (null: every individual adds its terms).
SparseInverseF ainv_from_parent_positions(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                          const std::vector<char>* contributes = nullptr);

// The same in the row and column order of `order` (copied into `ids`), reading
// each individual's parents from the map. An ID of the order without a map entry
// contributes nothing. Prints "Finish A sparse inverse matrix construction : ..."
// to `out` (standard output in a run). Throws std::runtime_error when a known
// parent is not in the order.
SparseInverseF build_Ainv_from_pedigree(const PedigreeMap& map, const std::vector<std::string>& order,
                                        std::vector<std::string>& ids, std::ostream& out);

// The line build_Ainv_from_pedigree prints after building an n x n inverse.
void print_ainv_built(const SparseInverseF& ainv, std::ostream& out);

}  // namespace quennix
