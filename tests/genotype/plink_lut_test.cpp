/*
 * Checks the lookup tables that decode, count and sum PLINK genotypes a whole byte, or a pair of
 * bytes, at a time. Single bytes are held against hand-worked values and pairs against sums
 * rebuilt slot by slot through dosage. The tables are shared globals, so each test has them built
 * before it reads them, and the last one does so from eight threads at once.
 */
#include "genotype/plink_lut.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quennix {

namespace {

// Decodes byte b slot by slot from the published code meaning, independently of the tables.
int dosage(int b, int k) {
    switch ((b >> (2 * k)) & 3) {
        case 0: return 2;
        case 1: return -1;
        case 2: return 1;
        default: return 0;
    }
}

TEST(PlinkLut, SingleByteCases) {
    init_plink_byte_luts();
    struct Case { int byte; int geno[4]; int nonmiss, sum, hom0, het, hom2; };
    // Slot 0 is the lowest two bits: 0x1B is 00 01 10 11 from the top, so its slots read 0, 1,
    // missing, 2.
    const Case cases[] = {
        {0x55, {-1, -1, -1, -1}, 0, 0, 0, 0, 0},
        {0x00, {2, 2, 2, 2}, 4, 8, 0, 0, 4},
        {0xFF, {0, 0, 0, 0}, 4, 0, 4, 0, 0},
        {0x1B, {0, 1, -1, 2}, 3, 3, 1, 1, 1},
    };
    for (const auto& c : cases) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(PLINK_BYTE_GENO_LUT[c.byte][k], c.geno[k]) << c.byte;
        EXPECT_EQ(PLINK_BYTE_NONMISS_LUT[c.byte], c.nonmiss);
        EXPECT_EQ(PLINK_BYTE_ALTSUM_LUT[c.byte], c.sum);
        EXPECT_EQ(PLINK_BYTE_HOM0_LUT[c.byte], c.hom0);
        EXPECT_EQ(PLINK_BYTE_HET_LUT[c.byte], c.het);
        EXPECT_EQ(PLINK_BYTE_HOM2_LUT[c.byte], c.hom2);
    }
}

TEST(PlinkLut, PairTableMatchesSlotBySlotSums) {
    init_plink_byte_luts();
    const auto* p = PLINK_PAIR_LUT[256 * 0x00 + 0xFF];
    EXPECT_EQ(p[0], 4); EXPECT_EQ(p[1], 8); EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 16); EXPECT_EQ(p[4], 0); EXPECT_EQ(p[5], 0);
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(PLINK_PAIR_LUT[256 * 0x55 + b][j], 0);
    for (int a = 0; a < 256; a += 7) {
        for (int b = 0; b < 256; b += 3) {
            int s[6] = {0, 0, 0, 0, 0, 0};
            for (int k = 0; k < 4; ++k) {
                const int x = dosage(a, k), y = dosage(b, k);
                // A slot counts only when both genotypes are called, which is why a 0x55 byte
                // gives zeros with any partner.
                if (x < 0 || y < 0) continue;
                s[0]++; s[1] += x; s[2] += y; s[3] += x * x; s[4] += y * y; s[5] += x * y;
            }
            for (int j = 0; j < 6; ++j) ASSERT_EQ(PLINK_PAIR_LUT[256 * a + b][j], s[j]) << a << "," << b;
        }
    }
}

TEST(PlinkLut, ConcurrentFirstUseSeesCompleteTables) {
    std::vector<std::thread> threads;
    std::vector<int> seen(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &seen] {
            ensure_plink_byte_luts();
            seen[t] = PLINK_PAIR_LUT[256 * 0xFF + 0x00][4];  // last-built half of the table
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(PLINK_BYTE_LUT_READY.load());
    for (int v : seen) EXPECT_EQ(v, 16);
}

}  // namespace

}  // namespace quennix
