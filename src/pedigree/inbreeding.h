#pragma once
// Inbreeding coefficients and Mendelian sampling variances of a pedigree in
// parents-first order, without forming A.
#include <cstdint>
#include <vector>

namespace quennix {

// F of every individual 0..n-1 whose parents sit at positions sire[i], dam[i]
// (-1 unknown, always smaller than i), by Meuwissen and Luo (1992): an
// individual's ancestors are visited youngest first, accumulating its row of L in
// A = L D L'. Generation by generation, each full-sib family once, the families
// shared by the OpenMP threads; every value is computed the same way whatever the
// thread count. Throws std::invalid_argument when a parent does not precede its
// offspring.
std::vector<double> inbreeding_coefficients(const std::vector<std::int32_t>& sire,
                                            const std::vector<std::int32_t>& dam);

// D of A = T D T': 1 for a founder, 0.75 - F_p / 4 with one known parent p,
// 0.5 - (F_s + F_d) / 4 with both.
std::vector<double> mendelian_variances(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                        const std::vector<double>& F);

}  // namespace quennix
