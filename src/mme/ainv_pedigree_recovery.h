#pragma once
// The pedigree written into an A-inverse built by Henderson's rules without
// inbreeding and stored parents first: each animal's row holds, left of the
// diagonal, -1 towards each of two known parents (or -2/3 towards a single one),
// plus the positive mate terms its offspring added. Peeling the families off from
// the last animal to the first reads the parents back.
#include <cstdint>
#include <string>
#include <vector>

#include "mme/sparse_products.h"

namespace quennix {

class Logger;

struct RecoveredAinvPedigree {
    bool ok = false;                 // every row was peeled
    std::vector<std::int32_t> sire;  // the lower parent position, -1 when none
    std::vector<std::int32_t> dam;   // the higher parent position, -1 when none or only one
    std::string error;               // why recovery stopped; empty on success
};

// Never throws for a matrix that does not fit the pattern: `ok` false and `error`
// say why (empty vectors when the matrix is not square or empty; otherwise the
// rows already peeled are filled). Every stored value is multiplied by
// `value_scale` as it is read, so an inverse the run has rescaled (--normalize)
// can be read at the scale it was built at.
RecoveredAinvPedigree recover_pedigree_from_topological_ainv(const SpMat& inverse, Logger& log,
                                                             double value_scale = 1.0);

}  // namespace quennix
