#pragma once
// The sparse inverse files under a prefix P (used as given, nothing stripped):
//   P.inv.id  - one ID per line, line k naming row and column k - 1; no header.
//   P.inv.bin - little-endian int32 K, then K entries of int32 row, int32 column,
//               float32 value; both triangles, column by column, rows ascending.
#include <ostream>
#include <string>
#include <vector>

#include "pedigree/sparse_inverse.h"

namespace quennix {

// Writes P.inv.id and P.inv.bin under temporary names and moves both into place
// once both are complete, then prints "✓ Saved: ..." to `out`; on any
// failure neither file appears and an older pair under P stays as it was. The
// arguments are checked before any file is opened (IDs matching a square matrix,
// finite values, at most 2^31 - 1 entries). A file that cannot be opened is a
// std::runtime_error "Can not write: " + its path; one that cannot be written or
// moved into place names its path too.
void save_Ainv_bin_id(const SparseInverseF& matrix, const std::vector<std::string>& ids, const std::string& prefix,
                      std::ostream& out);

// Reads the pair into a double-precision matrix; repeated positions are summed.
// Prints "Read Ainv(bin): ..." to `out`. Unreadable or malformed files
// (short, bytes after the entries, negative count, index outside the IDs,
// non-finite value, an ID listed twice, an entry without its mirror, an ID
// without a positive diagonal) throw FatalInputError naming the file, which
// ends the run with status 1.
SparseMatrixWithIDs readSparseAinvBin(const std::string& prefix, std::ostream& out);

}  // namespace quennix
