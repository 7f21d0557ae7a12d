#pragma once
// Byte and byte-pair lookup tables over PLINK .bed codes, built once per process.
// Sample k of a byte sits in bits 2k and 2k+1; a dosage counts copies of the
// first (.bim column 5) allele and is -1 when missing.
#include <atomic>
#include <cstdint>

namespace quennix {

extern const std::int8_t DECODE_TABLE[4];

extern std::int8_t PLINK_BYTE_GENO_LUT[256][4];
extern std::uint8_t PLINK_BYTE_NONMISS_LUT[256];
extern std::int16_t PLINK_BYTE_ALTSUM_LUT[256];
extern std::uint8_t PLINK_BYTE_HOM0_LUT[256];
extern std::uint8_t PLINK_BYTE_HET_LUT[256];
extern std::uint8_t PLINK_BYTE_HOM2_LUT[256];
// Index 256*a + b; entries: count, sum x, sum y, sum x^2, sum y^2, sum xy over the
// slots where both bytes hold a called genotype.
extern std::int16_t PLINK_PAIR_LUT[65536][6];

extern std::atomic<bool> PLINK_BYTE_LUT_READY;

// Builds every table exactly once, even when first called from several threads.
void init_plink_byte_luts();

// The usual entry: builds the tables unless they are ready.
inline void ensure_plink_byte_luts() {
    if (!PLINK_BYTE_LUT_READY.load(std::memory_order_acquire)) init_plink_byte_luts();
}

}  // namespace quennix
