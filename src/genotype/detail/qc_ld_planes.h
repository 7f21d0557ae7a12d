#pragma once
// Bit planes of .bed rows for the pairwise LD of the QC: the six sums over the
// samples called in both variants of a pair, from popcounts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "genotype/qc_input.h"

namespace quennix {

namespace detail {

// Sums over the samples called in both variants (x: first, y: second dosage).
struct LdPairSums {
    std::int64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

// The listed samples as one bit per .fam slot, in whole blocks of 256 slots.
struct LdSampleWords {
    LdSampleWords(const QCBedData& bed, const std::vector<std::int32_t>& samples);
    std::size_t words;  // a multiple of 4; the slots past the .fam are never listed
    std::vector<std::uint64_t> keep;
};

// One word of a variant's missing plane that is not zero; `at` is its offset in
// the variant's planes.
struct LdMissingWord {
    std::uint64_t at;
    std::uint64_t bits;
};

using LdPlaneStore = std::vector<std::uint64_t, UninitAllocator<std::uint64_t>>;

// The planes of a list of .bed rows. The sums of a pair are the per-variant totals
// less what the other variant's missing samples take away, plus a cross sum over
// every listed sample; with few missing calls that costs little more than the
// cross sum.
class LdPlanes {
public:
    // store: reused from call to call, so its pages are faulted in once.
    LdPlanes(const QCBedData& bed, const LdSampleWords& samples, const std::vector<std::int32_t>& rows, int threads,
             LdPlaneStore& store);

    std::size_t words() const { return words_; }
    // Entries a and b of the row list.
    LdPairSums sums(std::size_t a, std::size_t b) const;

private:
    const std::uint64_t* plane(std::size_t e) const { return planes_.data() + e * 3 * words_; }

    std::size_t words_;
    // Per variant, in blocks of four words: A1 (dosage >= 1), A2 (dosage 2) and
    // missing, each restricted to the listed samples.
    LdPlaneStore& planes_;
    std::vector<std::int64_t> totals_;        // per variant: called, sum of dosages, sum of squares
    std::vector<std::size_t> missing_begin_;  // variant e's missing words: [begin[e], begin[e + 1])
    std::vector<LdMissingWord> missing_;
};

// For tests: false keeps the pair sums on the portable code where the processor has
// AVX2; the two give the same integers.
void ld_planes_allow_avx2(bool allow);

}  // namespace detail

}  // namespace quennix
