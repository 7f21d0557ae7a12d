#pragma once
// Internals shared by the QC filters and LD pruning: whole-byte genotype counts
// over a sample subset, and locale-free number text for the log lines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quennix {

#if defined(__x86_64__) && !defined(__POPCNT__)
// One build serves machines with and without the popcount instruction.
#define QC_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define QC_POPCOUNT_CLONES
#endif

struct QCBedData;
struct QCVariantStats;

namespace detail {

// Loops over less .bed data than this run on the calling thread: starting a team
// costs more than it saves.
constexpr std::int64_t QC_PARALLEL_MIN_BYTES = std::int64_t(1) << 18;

// Row-byte masks of a sample list: bits 11 in the slot of every listed sample,
// 00 elsewhere (padding slots included). Applying it turns every slot outside the
// list into a missing code, so whole-byte counting sees only the listed samples.
struct QCSampleMask {
    QCSampleMask(const QCBedData& bed, const std::vector<std::int32_t>& samples);
    std::vector<std::uint8_t> bytes;
    std::int64_t n_listed = 0;
};

// Up to 8 bytes of a .bed row from `offset` on, little-endian, zero past the row end.
inline std::uint64_t load_row_word(const std::uint8_t* row, std::size_t row_bytes, std::size_t offset) {
    std::uint64_t w = 0;
    if (offset + 8 <= row_bytes) std::memcpy(&w, row + offset, 8);
    else if (offset < row_bytes) std::memcpy(&w, row + offset, row_bytes - offset);
    return w;
}

inline std::uint8_t apply_sample_mask(std::uint8_t byte, std::uint8_t mask) {
    return static_cast<std::uint8_t>((byte & mask) | (0x55 & ~mask));
}

// Counts of one .bed row over the samples of the mask.
QCVariantStats masked_variant_stats(const std::uint8_t* row, const QCSampleMask& mask);

// Hardy-Weinberg exact p-value; with keep_threshold > 0 it may stop as soon as
// the p-value is certainly at least keep_threshold and then returns a lower bound
// that is itself at least keep_threshold.
double qc_hwe_exact_p_bounded(std::int32_t n_hom0, std::int32_t n_het, std::int32_t n_hom2, double keep_threshold);

// Default notation with six significant digits, independent of the locale and of
// any state left on the log stream.

// True when samples is 0, 1, ..., n_samples - 1.
bool qc_is_all_samples(const QCBedData& bed, const std::vector<std::int32_t>& samples);

}  // namespace detail

}  // namespace quennix
