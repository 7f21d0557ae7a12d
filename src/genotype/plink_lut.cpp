/*
 * Expands each of the 256 possible .bed bytes into its four dosages and their counts, then
 * combines the dosages of two bytes into the sums for every byte pair. A flag is raised once all
 * tables are filled, so readers can look up genotypes without decoding bits.
 */
#include "genotype/plink_lut.h"

#include <mutex>

namespace quennix {

const std::int8_t DECODE_TABLE[4] = {2, -1, 1, 0};

std::int8_t PLINK_BYTE_GENO_LUT[256][4];
std::uint8_t PLINK_BYTE_NONMISS_LUT[256];
std::int16_t PLINK_BYTE_ALTSUM_LUT[256];
std::uint8_t PLINK_BYTE_HOM0_LUT[256];
std::uint8_t PLINK_BYTE_HET_LUT[256];
std::uint8_t PLINK_BYTE_HOM2_LUT[256];
std::int16_t PLINK_PAIR_LUT[65536][6];
std::atomic<bool> PLINK_BYTE_LUT_READY{false};

namespace {

void build_tables() {
    for (int b = 0; b < 256; ++b) {
        int nonmiss = 0, sum = 0, hom0 = 0, het = 0, hom2 = 0;
        for (int k = 0; k < 4; ++k) {
            // Byte 0xE4 holds codes 0, 1, 2, 3 in slots 0 to 3, so its dosages are 2, -1, 1, 0:
            // three called, allele sum 3.
            const std::int8_t d = DECODE_TABLE[(b >> (2 * k)) & 3];
            PLINK_BYTE_GENO_LUT[b][k] = d;
            if (d < 0) continue;
            ++nonmiss;
            sum += d;
            hom0 += (d == 0);
            het += (d == 1);
            hom2 += (d == 2);
        }
        PLINK_BYTE_NONMISS_LUT[b] = static_cast<std::uint8_t>(nonmiss);
        PLINK_BYTE_ALTSUM_LUT[b] = static_cast<std::int16_t>(sum);
        PLINK_BYTE_HOM0_LUT[b] = static_cast<std::uint8_t>(hom0);
        PLINK_BYTE_HET_LUT[b] = static_cast<std::uint8_t>(het);
        PLINK_BYTE_HOM2_LUT[b] = static_cast<std::uint8_t>(hom2);
    }
    // Reads the dosages filled by the loop above, so it must run second.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            int s[6] = {0, 0, 0, 0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const int x = PLINK_BYTE_GENO_LUT[a][k];
                const int y = PLINK_BYTE_GENO_LUT[b][k];
                if (x < 0 || y < 0) continue;
                s[0] += 1;
                s[1] += x;
                s[2] += y;
                s[3] += x * x;
                s[4] += y * y;
                s[5] += x * y;
            }
            for (int j = 0; j < 6; ++j) PLINK_PAIR_LUT[256 * a + b][j] = static_cast<std::int16_t>(s[j]);
        }
    }
}

}  // namespace

void init_plink_byte_luts() {
    static std::once_flag once;
    std::call_once(once, [] {
        build_tables();
        // Release pairs with the acquire load in ensure_plink_byte_luts: a thread that sees true
        // also sees the filled tables.
        PLINK_BYTE_LUT_READY.store(true, std::memory_order_release);
    });
}

}  // namespace quennix
