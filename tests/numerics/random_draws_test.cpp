#include "numerics/random_draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace quennix {

namespace {

// MT19937-64 written out from Matsumoto and Nishimura's reference code, as an
// independent check that the library generator gives the raw words we rely on.
class ReferenceMt64 {
public:
    explicit ReferenceMt64(std::uint64_t seed) {
        mt_[0] = seed;
        for (int i = 1; i < NN; ++i) mt_[i] = 6364136223846793005ULL * (mt_[i - 1] ^ (mt_[i - 1] >> 62)) + i;
        mti_ = NN;
    }
    std::uint64_t next() {
        static const std::uint64_t mag01[2] = {0ULL, 0xB5026F5AA96619E9ULL};
        if (mti_ >= NN) {
            int i = 0;
            std::uint64_t x;
            for (; i < NN - MM; ++i) {
                x = (mt_[i] & UM) | (mt_[i + 1] & LM);
                mt_[i] = mt_[i + MM] ^ (x >> 1) ^ mag01[x & 1ULL];
            }
            for (; i < NN - 1; ++i) {
                x = (mt_[i] & UM) | (mt_[i + 1] & LM);
                mt_[i] = mt_[i + (MM - NN)] ^ (x >> 1) ^ mag01[x & 1ULL];
            }
            x = (mt_[NN - 1] & UM) | (mt_[0] & LM);
            mt_[NN - 1] = mt_[MM - 1] ^ (x >> 1) ^ mag01[x & 1ULL];
            mti_ = 0;
        }
        std::uint64_t x = mt_[mti_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        x ^= (x >> 43);
        return x;
    }

private:
    static constexpr int NN = 312, MM = 156;
    static constexpr std::uint64_t UM = 0xFFFFFFFF80000000ULL, LM = 0x7FFFFFFFULL;
    std::uint64_t mt_[NN];
    int mti_;
};

TEST(RandomDraws, GeneratorMatchesReferenceWords) {
    // The C++ standard's check value: word 10000 after the default seed 5489.
    ReferenceMt64 ref(5489);
    std::mt19937_64 lib(5489);
    std::uint64_t r = 0, l = 0;
    for (int i = 0; i < 10000; ++i) {
        r = ref.next();
        l = lib();
        ASSERT_EQ(r, l) << "word " << i;
    }
    EXPECT_EQ(r, 9981545732273789042ULL);
}

TEST(RandomDraws, UniformConversion) {
    EXPECT_EQ(uniform01_from_bits(0), 0.0);
    EXPECT_EQ(uniform01_from_bits(1ULL << 63), 0.5);
    EXPECT_EQ(uniform01_from_bits(1ULL << 62), 0.25);
    // Words this close to 2^64 round up to 1 and are pulled back below it.
    EXPECT_EQ(uniform01_from_bits(~0ULL), std::nextafter(1.0, 0.0));
    EXPECT_EQ(uniform01_from_bits(~0ULL - 1000), std::nextafter(1.0, 0.0));
    EXPECT_LT(uniform01_from_bits((~0ULL) - (1ULL << 12)), 1.0);
}

TEST(RandomDraws, RademacherProbesFollowTheirSeeds) {
    struct Case {
        std::uint64_t seed;
        int probe;
        std::uint64_t generator_seed;
    };
    const Case cases[] = {
        {20251123ULL, 0, 20251123ULL},
        {20251123ULL, 1, 20251123ULL + 1315423911ULL},
        {20251123ULL, 2, 20251123ULL + 2 * 1315423911ULL},
        {5ULL, -1, 5ULL - 1315423911ULL},  // wraps modulo 2^64
        {~0ULL, 3, ~0ULL + 3 * 1315423911ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        const Eigen::VectorXd v = rademacher_vec(64, c.seed, c.probe);
        ReferenceMt64 ref(c.generator_seed);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(v[i], (ref.next() >> 63) ? 1.0 : -1.0) << i;
        // Deterministic, and a prefix of any longer probe.
        EXPECT_EQ(rademacher_vec(64, c.seed, c.probe), v);
        EXPECT_EQ(rademacher_vec(100, c.seed, c.probe).head(64), v);
    }
    EXPECT_EQ(rademacher_vec(0, 1, 0).size(), 0);
    EXPECT_NE(rademacher_vec(64, 1, 0), rademacher_vec(64, 1, 1));
    EXPECT_THROW(rademacher_vec(-1, 1, 0), std::invalid_argument);
}

// High and low halves of the 128-bit product a * b from 32-bit pieces.
void mul_64x64(std::uint64_t a, std::uint64_t b, std::uint64_t& hi, std::uint64_t& lo) {
    const std::uint64_t a0 = a & 0xFFFFFFFFULL, a1 = a >> 32, b0 = b & 0xFFFFFFFFULL, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFULL) + (p10 & 0xFFFFFFFFULL);
    lo = (p00 & 0xFFFFFFFFULL) | (mid << 32);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

TEST(RandomDraws, LemireIntegersFromReferenceWords) {
    struct Case {
        std::uint64_t first, count;
    };
    // Ranges from trivial to ones where almost half of all words are rejected.
    const Case cases[] = {{0, 1},  {7, 1},        {0, 2},        {1, 9},       {0, 1000003},
                          {5, 1ULL << 40}, {0, (1ULL << 63) + 1}, {3, ~0ULL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // (2^64 - count) mod count, written another way.
        const std::uint64_t threshold = (~0ULL % c.count + 1) % c.count;
        ReferenceMt64 ref(20251123ULL);
        std::mt19937_64 gen(20251123ULL);
        int rejected = 0;
        for (int i = 0; i < 300; ++i) {
            std::uint64_t hi, lo;
            mul_64x64(ref.next(), c.count, hi, lo);
            while (lo < threshold) {
                ++rejected;
                mul_64x64(ref.next(), c.count, hi, lo);
            }
            const std::uint64_t got = uniform_int_lemire(gen, c.first, c.count);
            ASSERT_EQ(got, c.first + hi) << i;
            ASSERT_GE(got, c.first);
            ASSERT_LE(got - c.first, c.count - 1);
        }
        // Both streams consumed the same words, rejections included.
        EXPECT_EQ(gen(), ref.next());
        if (c.count == (1ULL << 63) + 1) {
            EXPECT_GT(rejected, 50);
        }
    }
    // Two values: the top bit of the word, as the Rademacher probes use it.
    std::mt19937_64 a(9), b(9);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<double>(uniform_int_lemire(a, 0, 2)) * 2.0 - 1.0, rademacher_sign(b()));
    EXPECT_THROW(uniform_int_lemire(a, 0, 0), std::invalid_argument);
}

TEST(RandomDraws, PolarNormalsFromReferenceUniforms) {
    // Recompute the first deviates by hand from reference words.
    ReferenceMt64 ref(20260422ULL);
    auto uniform = [&] { return static_cast<double>(ref.next()) / 18446744073709551616.0; };
    std::vector<double> want;
    while (want.size() < 200) {
        double x, y, s;
        do {
            x = 2.0 * uniform() - 1.0;
            y = 2.0 * uniform() - 1.0;
            s = x * x + y * y;
        } while (s > 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        want.push_back(y * f);
        want.push_back(x * f);
    }
    std::mt19937_64 gen(20260422ULL);
    PolarNormal normal;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(normal.draw(gen), want[i]) << i;

    // Moments of a longer run.
    double sum = 0, sq = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double z = normal.draw(gen);
        sum += z;
        sq += z * z;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.03);
    EXPECT_NEAR(sq / n, 1.0, 0.04);
}

}  // namespace

}  // namespace quennix
