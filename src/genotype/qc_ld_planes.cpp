#include "genotype/detail/qc_ld_planes.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "genotype/detail/huge_pages.h"
#include "genotype/detail/qc_bytes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define QC_LD_AVX2 1
#endif

namespace quennix {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .bed word decoding assumes little-endian loads");

namespace {

constexpr std::uint64_t M55 = 0x5555555555555555ULL;

// Word t of a variant's planes sits in block t / 4: A1 at 12 * (t / 4) + t % 4,
// A2 four words later and the missing bits eight words later.
constexpr std::size_t a1_offset(std::size_t t) { return 12 * (t >> 2) + (t & 3); }

// Gathers the even bits of x into its low 32 bits.
inline std::uint64_t even_bits(std::uint64_t x) {
    x &= M55;
    x = (x | (x >> 1)) & 0x3333333333333333ULL;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
    return x;
}

// One variant's planes and totals; returns the number of words holding a missing
// listed sample. A dosage is A1 + A2 and its square A1 + 3*A2; both are 0 where the
// variant is missing.
QC_POPCOUNT_CLONES
std::size_t build_planes(const std::uint8_t* row, std::size_t row_bytes, const std::uint64_t* keep, std::size_t words,
                         std::uint64_t* planes, std::int64_t totals[3]) {
    std::int64_t n_called = 0, ones = 0, twos = 0;
    std::size_t missing_words = 0;
    for (std::size_t t = 0; t < words; ++t) {
        const std::uint64_t w0 = detail::load_row_word(row, row_bytes, 16 * t);
        const std::uint64_t w1 = detail::load_row_word(row, row_bytes, 16 * t + 8);
        const std::uint64_t lo = even_bits(w0) | (even_bits(w1) << 32);
        const std::uint64_t hi = even_bits(w0 >> 1) | (even_bits(w1 >> 1) << 32);
        const std::uint64_t a1 = ~lo & keep[t], a2 = ~lo & ~hi & keep[t], miss = lo & ~hi & keep[t];
        std::uint64_t* p = planes + a1_offset(t);
        p[0] = a1;
        p[4] = a2;
        p[8] = miss;
        n_called += __builtin_popcountll(keep[t] & ~miss);
        ones += __builtin_popcountll(a1);
        twos += __builtin_popcountll(a2);
        missing_words += miss != 0;
    }
    totals[0] = n_called;
    totals[1] = ones + twos;
    totals[2] = ones + 3 * twos;
    return missing_words;
}

// Sum of x*y over all listed samples, a missing dosage counting 0: with A2 inside A1,
// x*y = A1a.A1b + A1a.A2b + A2a.A1b + A2a.A2b, and the middle two terms overlap in
// A2a.A2b, so three popcounts per word suffice.
QC_POPCOUNT_CLONES
std::int64_t cross_dosage_sum(const std::uint64_t* a, const std::uint64_t* b, std::size_t blocks) {
    std::int64_t single = 0, both_hom = 0;
    for (std::size_t k = 0; k < blocks; ++k, a += 12, b += 12) {
        for (int t = 0; t < 4; ++t) {
            const std::uint64_t a1 = a[t], a2 = a[t + 4], b1 = b[t], b2 = b[t + 4];
            single += __builtin_popcountll(a1 & b1) + __builtin_popcountll((a1 & b2) | (a2 & b1));
            both_hom += __builtin_popcountll(a2 & b2);
        }
    }
    return single + 2 * both_hom;
}

#ifdef QC_LD_AVX2
// Bit counts of the 32 bytes of v, by nibble lookups.
__attribute__((target("avx2"))) inline __m256i byte_popcounts(__m256i v) {
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
                           _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

// cross_dosage_sum, one block of four words per step. A step adds at most 32 to a
// byte counter, so the byte counters are folded into 64-bit ones every 7 steps.
__attribute__((target("avx2"))) std::int64_t cross_dosage_sum_avx2(const std::uint64_t* a, const std::uint64_t* b,
                                                                   std::size_t blocks) {
    __m256i total = _mm256_setzero_si256();
    for (std::size_t k = 0; k < blocks;) {
        const std::size_t end = std::min(blocks, k + 7);
        __m256i bytes = _mm256_setzero_si256();
        for (; k < end; ++k) {
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 12 * k));
            const __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 12 * k + 4));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 12 * k));
            const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 12 * k + 4));
            const __m256i hom = byte_popcounts(_mm256_and_si256(a2, b2));
            const __m256i single = _mm256_add_epi8(
                byte_popcounts(_mm256_and_si256(a1, b1)),
                byte_popcounts(_mm256_or_si256(_mm256_and_si256(a1, b2), _mm256_and_si256(a2, b1))));
            bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(single, _mm256_add_epi8(hom, hom)));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

std::atomic<bool> g_allow_avx2{true};

// What the samples missing in the other variant take away from this variant's
// totals: samples called here (out[0]), their A1 (out[1]) and A2 (out[2]) counts.
QC_POPCOUNT_CLONES
void missing_share(const detail::LdMissingWord* other_missing, std::size_t count, const std::uint64_t* planes,
                   std::int64_t out[3]) {
    std::int64_t called = 0, ones = 0, twos = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t* p = planes + other_missing[k].at;
        const std::uint64_t m = other_missing[k].bits;
        ones += __builtin_popcountll(p[0] & m);
        twos += __builtin_popcountll(p[4] & m);
        called += __builtin_popcountll(m & ~p[8]);
    }
    out[0] = called;
    out[1] = ones;
    out[2] = twos;
}

}  // namespace

namespace detail {

LdSampleWords::LdSampleWords(const QCBedData& bed, const std::vector<std::int32_t>& samples)
    : words((bed.n_samples + 255) / 256 * 4), keep(words, 0) {
    for (std::int32_t s : samples) keep[static_cast<std::size_t>(s) >> 6] |= std::uint64_t(1) << (s & 63);
}

LdPlanes::LdPlanes(const QCBedData& bed, const LdSampleWords& samples, const std::vector<std::int32_t>& rows,
                   int threads, LdPlaneStore& store)
    : words_(samples.words), planes_(store), totals_(rows.size() * 3, 0), missing_begin_(rows.size() + 1, 0) {
    const std::size_t size = rows.size() * 3 * words_;
    if (planes_.size() < size) {
        LdPlaneStore().swap(planes_);
        planes_.resize(size);
        advise_huge_pages_for(planes_.data(), planes_.size() * sizeof(std::uint64_t));
    }
    const std::int64_t count = static_cast<std::int64_t>(rows.size());
    const bool parallel = threads > 1 && count * static_cast<std::int64_t>(bed.bytes_per_snp) >= QC_PARALLEL_MIN_BYTES;
#pragma omp parallel for schedule(static) num_threads(threads) if (parallel)
    for (std::int64_t e = 0; e < count; ++e) {
        missing_begin_[e + 1] =
            build_planes(bed.row(rows[e]), static_cast<std::size_t>(bed.bytes_per_snp), samples.keep.data(), words_,
                         planes_.data() + static_cast<std::size_t>(e) * 3 * words_, totals_.data() + 3 * e);
    }
    for (std::size_t e = 0; e < rows.size(); ++e) missing_begin_[e + 1] += missing_begin_[e];
    missing_.resize(missing_begin_.back());
#pragma omp parallel for schedule(static) num_threads(threads) if (parallel)
    for (std::int64_t e = 0; e < count; ++e) {
        const std::uint64_t* p = plane(static_cast<std::size_t>(e));
        LdMissingWord* out = missing_.data() + missing_begin_[e];
        for (std::size_t t = 0; t < words_; ++t) {
            const std::size_t at = a1_offset(t);
            if (p[at + 8]) *out++ = LdMissingWord{at, p[at + 8]};
        }
    }
}

LdPairSums LdPlanes::sums(std::size_t a, std::size_t b) const {
    const std::uint64_t* pa = plane(a);
    const std::uint64_t* pb = plane(b);
    const std::int64_t* ta = totals_.data() + 3 * a;
    const std::int64_t* tb = totals_.data() + 3 * b;
    std::int64_t from_a[3], from_b[3];  // taken from a's totals by b's missing samples, and the reverse
    missing_share(missing_.data() + missing_begin_[b], missing_begin_[b + 1] - missing_begin_[b], pa, from_a);
    missing_share(missing_.data() + missing_begin_[a], missing_begin_[a + 1] - missing_begin_[a], pb, from_b);
    LdPairSums s;
    s.n = ta[0] - from_a[0];
    s.sx = ta[1] - (from_a[1] + from_a[2]);
    s.sxx = ta[2] - (from_a[1] + 3 * from_a[2]);
    s.sy = tb[1] - (from_b[1] + from_b[2]);
    s.syy = tb[2] - (from_b[1] + 3 * from_b[2]);
    const std::size_t blocks = words_ / 4;
#ifdef QC_LD_AVX2
    if (has_avx2() && g_allow_avx2.load(std::memory_order_relaxed)) {
        s.sxy = cross_dosage_sum_avx2(pa, pb, blocks);
        return s;
    }
#endif
    s.sxy = cross_dosage_sum(pa, pb, blocks);
    return s;
}

void ld_planes_allow_avx2(bool allow) { g_allow_avx2.store(allow); }

}  // namespace detail

}  // namespace quennix
