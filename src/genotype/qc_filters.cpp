/*
 * Counts genotypes per variant and per sample from packed 2-bit .bed rows and turns those counts
 * into call-rate, allele-frequency and Hardy-Weinberg decisions. A sample list becomes a bit mask
 * once, the mask is laid over each listed row, and the resulting counts go to a predicate that
 * decides which row positions stay. Sample and variant lists hold 0-based positions into the
 * loaded data, and the filters return shortened lists in the same order, leaving the data
 * untouched. Counts hold only for the sample list they were made from, so sample filtering has to
 * come before the counting. A filter that leaves nothing throws.
 */
#include "genotype/qc_filters.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "core/number_text.h"
#include "genotype/detail/qc_bytes.h"
#include "genotype/plink_lut.h"
#include "core/run_log.h"

namespace quennix {

namespace {

// Selects the low bit of each of the 32 two-bit codes in a word, so a popcount under this mask
// counts codes, not bits.
constexpr std::uint64_t LOW_BITS_MASK = 0x5555555555555555ULL;

// Derives the dependent fields from the three genotype counts. With 5, 3 and 2 genotypes among 12
// listed samples, n_nonmiss is 10, alt_sum is 3 + 2 * 2 = 7 and n_miss is 2.
QCVariantStats stats_from_counts(std::int64_t hom0, std::int64_t het, std::int64_t hom2, std::int64_t n_listed) {
    QCVariantStats s;
    s.n_hom0 = static_cast<std::int32_t>(hom0);
    s.n_het = static_cast<std::int32_t>(het);
    s.n_hom2 = static_cast<std::int32_t>(hom2);
    s.n_nonmiss = static_cast<std::int32_t>(hom0 + het + hom2);
    s.alt_sum = static_cast<std::int32_t>(het + 2 * hom2);
    s.n_miss = static_cast<std::int32_t>(n_listed - s.n_nonmiss);
    return s;
}

// A negative dosage means missing and leaves the counts alone; the caller must set n_miss
// afterwards from the list length.
void count_dosage(int dosage, QCVariantStats& s) {
    if (dosage < 0) return;
    ++s.n_nonmiss;
    s.alt_sum += dosage;
    if (dosage == 0) ++s.n_hom0;
    else if (dosage == 1) ++s.n_het;
    else ++s.n_hom2;
}

}  // namespace

namespace detail {

// Sets both bits of each listed sample's slot: sample 5 lies in byte 1, slot 1, and contributes
// 0x0C. The mask forgets list order, and a sample listed twice would be counted once in the
// genotypes but twice in n_listed, so the positions must be distinct and below the sample count.
QCSampleMask::QCSampleMask(const QCBedData& bed, const std::vector<std::int32_t>& samples)
    : bytes(static_cast<std::size_t>(bed.bytes_per_snp), 0), n_listed(static_cast<std::int64_t>(samples.size())) {
    // Done here so that the byte tables are ready before threads sharing the mask start reading
    // them.
    ensure_plink_byte_luts();
    for (std::int32_t s : samples) bytes[static_cast<std::size_t>(s) >> 2] |= std::uint8_t(3u << (2 * (s & 3)));
}

// Whole words of 32 samples: after masking, code 00 (dosage 2), 10 (dosage 1) and
// 11 (dosage 0) are counted by popcounts; the last bytes go through the byte tables.
QC_POPCOUNT_CLONES
QCVariantStats masked_variant_stats(const std::uint8_t* row, const QCSampleMask& mask) {
    const std::size_t n_bytes = mask.bytes.size();
    const std::uint8_t* m = mask.bytes.data();
    std::int64_t hom0 = 0, het = 0, hom2 = 0;
    std::size_t i = 0;
    for (; i + 8 <= n_bytes; i += 8) {
        std::uint64_t w, mw;
        // memcpy reads eight bytes from any address without alignment or aliasing trouble; a row
        // need not start on a word boundary.
        std::memcpy(&w, row + i, 8);
        std::memcpy(&mw, m + i, 8);
        // Slots outside the mask, padding included, become 01, the missing code, which none of the
        // three popcounts below picks up. Clearing them to 00 instead would count every unlisted
        // sample as dosage 2.
        w = (w & mw) | (LOW_BITS_MASK & ~mw);
        const std::uint64_t low = w, high = w >> 1;
        hom2 += __builtin_popcountll(~low & ~high & LOW_BITS_MASK);
        het += __builtin_popcountll(~low & high & LOW_BITS_MASK);
        hom0 += __builtin_popcountll(low & high & LOW_BITS_MASK);
    }
    for (; i < n_bytes; ++i) {
        const std::uint8_t b = apply_sample_mask(row[i], m[i]);
        hom0 += PLINK_BYTE_HOM0_LUT[b];
        het += PLINK_BYTE_HET_LUT[b];
        hom2 += PLINK_BYTE_HOM2_LUT[b];
    }
    return stats_from_counts(hom0, het, hom2, mask.n_listed);
}

// True only for the exact sequence 0, 1, 2, ... over all samples; a complete list in another order
// gives false.
bool qc_is_all_samples(const QCBedData& bed, const std::vector<std::int32_t>& samples) {
    if (samples.size() != bed.n_samples) return false;
    for (std::size_t k = 0; k < samples.size(); ++k)
        if (samples[k] != static_cast<std::int32_t>(k)) return false;
    return true;
}

}  // namespace detail

QCVariantStats qc_variant_stats(const QCBedData& bed, std::int64_t snp, const std::vector<std::int32_t>& samples,
                                bool all_samples) {
    ensure_plink_byte_luts();
    const std::uint8_t* row = bed.row(snp);
    QCVariantStats s;
    if (all_samples) {
        // Only bytes with four real samples go through the whole-byte tables. With 10 samples, two
        // bytes are summed this way and the two used slots of the third are decoded singly below,
        // so its padding codes cannot enter the counts.
        const std::uint64_t full = bed.n_samples / 4;
        std::int64_t nonmiss = 0, alt = 0, hom0 = 0, het = 0, hom2 = 0;
        for (std::uint64_t i = 0; i < full; ++i) {
            const std::uint8_t b = row[i];
            nonmiss += PLINK_BYTE_NONMISS_LUT[b];
            alt += PLINK_BYTE_ALTSUM_LUT[b];
            hom0 += PLINK_BYTE_HOM0_LUT[b];
            het += PLINK_BYTE_HET_LUT[b];
            hom2 += PLINK_BYTE_HOM2_LUT[b];
        }
        s.n_nonmiss = static_cast<std::int32_t>(nonmiss);
        s.alt_sum = static_cast<std::int32_t>(alt);
        s.n_hom0 = static_cast<std::int32_t>(hom0);
        s.n_het = static_cast<std::int32_t>(het);
        s.n_hom2 = static_cast<std::int32_t>(hom2);
        for (std::uint64_t k = 0; k < bed.n_samples % 4; ++k) count_dosage(PLINK_BYTE_GENO_LUT[row[full]][k], s);
    } else {
        for (std::int32_t p : samples) {
            // Sample p sits in byte p / 4 at bit 2 * (p % 4), lowest bits first: p = 6 is read
            // from byte 1 after a shift by 4.
            const int code = (row[static_cast<std::size_t>(p) >> 2] >> (2 * (p & 3))) & 3;
            count_dosage(DECODE_TABLE[code], s);
        }
    }
    s.n_miss = static_cast<std::int32_t>(static_cast<std::int64_t>(samples.size()) - s.n_nonmiss);
    return s;
}

std::vector<std::int32_t> qc_sample_missing_counts(const QCBedData& bed, const std::vector<std::int32_t>& samples) {
    const std::size_t row_bytes = static_cast<std::size_t>(bed.bytes_per_snp);
    const std::int64_t n_rows = static_cast<std::int64_t>(bed.n_snps);
    // Counted per slot, padding slots included (their codes are never trusted).
    std::vector<std::int32_t> slot_counts(row_bytes * 4, 0);
#pragma omp parallel if (n_rows * static_cast<std::int64_t>(row_bytes) >= detail::QC_PARALLEL_MIN_BYTES)
    {
        // Each thread counts into its own vector, so the increments in the loop need no locking;
        // only the final merge is serialised.
        std::vector<std::int32_t> mine(row_bytes * 4, 0);
#pragma omp for schedule(static)
        for (std::int64_t v = 0; v < n_rows; ++v) {
            const std::uint8_t* row = bed.row(v);
            std::size_t i = 0;
            for (; i + 8 <= row_bytes; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, row + i, 8);
                // Code 01: low bit set, high bit clear.
                std::uint64_t miss = w & ~(w >> 1) & LOW_BITS_MASK;
                while (miss) {
                    // The bit index halved is the slot within the word, and i * 4 slots precede
                    // the word. With i = 8 and the lowest set bit at 6, the slot is 32 + 3 = 35.
                    // This mapping needs the little-endian byte order of the load above.
                    mine[i * 4 + (static_cast<unsigned>(__builtin_ctzll(miss)) >> 1)]++;
                    // Clears the lowest set bit, so the loop runs once per missing genotype, not
                    // once per slot.
                    miss &= miss - 1;
                }
            }
            for (; i < row_bytes; ++i)
                for (int k = 0; k < 4; ++k)
                    if (((row[i] >> (2 * k)) & 3) == 1) mine[i * 4 + k]++;
        }
        // The implicit barrier of the loop above lets every thread finish counting first.
#pragma omp critical(qc_sample_missing_merge)
        for (std::size_t k = 0; k < slot_counts.size(); ++k) slot_counts[k] += mine[k];
    }
    // Picks out the listed samples in list order; counts gathered in padding slots are dropped
    // here because no valid position points at them.
    std::vector<std::int32_t> counts(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) counts[k] = slot_counts[static_cast<std::size_t>(samples[k])];
    return counts;
}

double qc_maf(const QCVariantStats& stats) {
    if (stats.n_nonmiss == 0) return 0.0;
    const double p = stats.alt_sum * 0.5 / stats.n_nonmiss;
    if (p > 0.5) return std::max(1.0 - p, 0.0);
    if (p < 0.5) return std::max(p, 0.0);
    return 0.5;
}

namespace detail {

// Returns the exact p-value, or, if keep_threshold is positive, possibly just a lower bound that
// already reaches that threshold. Such a result is fit for the comparison with the threshold but
// not for reporting. Empty and monomorphic counts give 1.0.
double qc_hwe_exact_p_bounded(std::int32_t n_hom0, std::int32_t n_het, std::int32_t n_hom2, double keep_threshold) {
    if (n_hom0 < 0 || n_het < 0 || n_hom2 < 0) return 1.0;  // counts are never negative
    const std::int64_t n = std::int64_t(n_hom0) + n_het + n_hom2;
    if (n <= 0) return 1.0;
    const std::int64_t rare = 2 * std::int64_t(std::min(n_hom0, n_hom2)) + n_het;
    if (rare <= 0) return 1.0;

    // Starts near the expected heterozygote count. Heterozygotes must have the parity of the rare
    // allele count, since the remaining rare alleles pair up in homozygotes: n = 10 and rare = 4
    // give 64 / 20 = 3, which is raised to 4.
    std::int64_t mid = rare * (2 * n - rare) / (2 * n);
    if ((mid % 2) != (rare % 2)) ++mid;

    // Relative probabilities of the heterozygote counts mid - 2, mid - 4, ... (down)
    // and mid + 2, mid + 4, ... (up), P[mid] = 1, by the recurrences of the exact
    // test, in double (32-bit products of the counts overflow near 46,000 samples).
    // The two sides are independent chains of divisions and advance together.
    // Far from the mode the terms fall faster than geometrically; a side stops once
    // its terms are below 1e-20 of both the total so far and the observed count's
    // probability, where they can no longer change the p-value.
    thread_local std::vector<double> down, up;
    // The buffers keep their capacity between calls and belong to one thread each, so parallel
    // callers do not share them; they must be emptied before every use.
    down.clear();
    up.clear();
    const double homr0 = static_cast<double>((rare - mid) / 2);
    const double homc0 = static_cast<double>(n - mid) - homr0;
    // Stays at -1 until a chain reaches n_het. If the terms underflow to zero before that, no term
    // passes the tail test and the result is 0.
    double observed = n_het == mid ? 1.0 : -1.0;
    double running = 1.0;
    constexpr double CUT = 1e-20;
    auto negligible = [&](double p) { return observed >= 0.0 && p < CUT * std::min(observed, running); };

    // For the early decision: the running tail (terms <= observed) once the observed
    // probability is known. Once both sides fall below it, every further term adds
    // alike to tail and total, so tail / total only grows.
    double tail_so_far = -1.0;
    bool down_below = false, up_below = false;
    auto start_tail = [&] {
        // Catches up on terms stored before the observed probability was known. The observed term
        // is already in its vector, so it is counted here, and the else-if branches below keep it
        // from being added twice.
        tail_so_far = observed >= 1.0 ? 1.0 : 0.0;
        for (double p : down)
            if (p <= observed) tail_so_far += p;
        for (double p : up)
            if (p <= observed) tail_so_far += p;
    };

    double p_down = 1.0, homr_down = homr0, homc_down = homc0;
    double p_up = 1.0, homr_up = homr0, homc_up = homc0;
    std::int64_t het_down = mid, het_up = mid;
    bool down_open = het_down > 1, up_open = het_up <= rare - 2;
    if (observed >= 0.0) start_tail();
    while (down_open || up_open) {
        if (down_open) {
            const double h = static_cast<double>(het_down);
            const double prev = p_down;
            // Two heterozygotes fewer mean one more homozygote of each kind. For counts 2, 0, 2
            // the start is mid = 2 with one homozygote of each kind, and this step gives 2 * 1 /
            // (4 * 2 * 2) = 0.125 for zero heterozygotes.
            p_down = p_down * h * (h - 1.0) / (4.0 * (homr_down + 1.0) * (homc_down + 1.0));
            down.push_back(p_down);
            running += p_down;
            het_down -= 2;
            homr_down += 1.0;
            homc_down += 1.0;
            if (het_down == n_het) {
                observed = p_down;
                start_tail();
            } else if (tail_so_far >= 0.0 && p_down <= observed) {
                tail_so_far += p_down;
            }
            // Being no larger than the previous term shows that this side is past its peak, so its
            // later terms stay under the observed probability too.
            down_below = observed >= 0.0 && p_down <= observed && p_down <= prev;
        }
        if (up_open) {
            const double h = static_cast<double>(het_up);
            const double prev = p_up;
            // The opposite step: two more heterozygotes use up one homozygote of each kind. In the
            // same example it gives 4 * 1 * 1 / (4 * 3) = 0.333 for four heterozygotes.
            p_up = p_up * 4.0 * homr_up * homc_up / ((h + 2.0) * (h + 1.0));
            up.push_back(p_up);
            running += p_up;
            het_up += 2;
            homr_up -= 1.0;
            homc_up -= 1.0;
            if (het_up == n_het) {
                observed = p_up;
                start_tail();
            } else if (tail_so_far >= 0.0 && p_up <= observed) {
                tail_so_far += p_up;
            }
            up_below = observed >= 0.0 && p_up <= observed && p_up <= prev;
        }
        down_open = down_open && het_down > 1 && p_down > 0.0 && !negligible(p_down);
        up_open = up_open && het_up <= rare - 2 && p_up > 0.0 && !negligible(p_up);
        // Stopping is valid only when the observed term is known and each side is either finished
        // or already inside the tail; otherwise a later term could enlarge the total alone and
        // lower the ratio.
        if (keep_threshold > 0.0 && tail_so_far >= 0.0 && (down_below || !down_open) && (up_below || !up_open)) {
            const double lower = tail_so_far / running;
            // The margin covers the rounding of the two sums.
            if (lower >= keep_threshold * (1.0 + 1e-9)) return lower;
        }
    }

    // Counts 2, 0, 2 end with the total 1 + 0.125 + 0.333 = 1.458 and the tail 0.125, so p is
    // about 0.0857.
    double sum = 1.0;
    for (double p : down) sum += p;
    for (double p : up) sum += p;
    // Tail: every count at most as likely as the observed one (ties included), in
    // ascending order of the heterozygote count.
    double tail = 0.0;
    for (auto it = down.rbegin(); it != down.rend(); ++it)
        if (*it <= observed) tail += *it;
    if (1.0 <= observed) tail += 1.0;
    for (double p : up)
        if (p <= observed) tail += p;
    return std::min(tail / sum, 1.0);
}

}  // namespace detail

double qc_hwe_exact_p(std::int32_t n_hom0, std::int32_t n_het, std::int32_t n_hom2) {
    // The negative threshold disables the early return, so this is always the full sum.
    return detail::qc_hwe_exact_p_bounded(n_hom0, n_het, n_hom2, -1.0);
}

std::vector<std::int32_t> qc_filter_samples_by_call_rate(const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                                         double threshold, Logger& logger) {
    logger << "--indv-rate: filtering samples with call rate >= " << number_text(threshold) << "\n";
    const std::vector<std::int32_t> missing = qc_sample_missing_counts(bed, samples);
    // Without any rows the missing counts are all zero, and dividing by 1 makes each call rate 1.0
    // instead of NaN. Otherwise 20 missing among 1000 rows give 0.98.
    const double m = bed.n_snps > 0 ? static_cast<double>(bed.n_snps) : 1.0;
    std::vector<std::int32_t> kept;
    for (std::size_t k = 0; k < samples.size(); ++k)
        if (1.0 - missing[k] / m >= threshold) kept.push_back(samples[k]);
    if (kept.empty()) throw std::runtime_error("All samples removed by --indv-rate filter");
    logger << "--indv-rate: " << kept.size() << " samples retained\n";
    return kept;
}

std::vector<QCVariantStats> qc_variant_stats_by_row(const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                                    const std::vector<std::int32_t>& snps) {
    const detail::QCSampleMask mask(bed, samples);
    std::vector<QCVariantStats> stats(static_cast<std::size_t>(bed.n_snps));
    const std::int64_t count = static_cast<std::int64_t>(snps.size());
    const bool parallel = count * static_cast<std::int64_t>(bed.bytes_per_snp) >= detail::QC_PARALLEL_MIN_BYTES;
#pragma omp parallel for schedule(static) if (parallel)
    // Each thread writes only the entries of its own list elements, which needs the rows in snps
    // to be distinct.
    for (std::int64_t k = 0; k < count; ++k) stats[snps[k]] = detail::masked_variant_stats(bed.row(snps[k]), mask);
    return stats;
}

std::vector<std::int32_t> qc_filter_variants(const std::string& name,
                                             const std::function<bool(const QCVariantStats&)>& predicate,
                                             const std::vector<QCVariantStats>& stats_by_row,
                                             const std::vector<std::int32_t>& snps, Logger& logger) {
    const std::int64_t count = static_cast<std::int64_t>(snps.size());
    // One byte per variant, because threads write neighbouring elements; the packed bits of a
    // vector<bool> would race. The predicate runs on several threads at once, so it must not
    // change shared state, and no exception may leave it inside the parallel loop.
    std::vector<std::uint8_t> keep(snps.size(), 0);
    // An exact test costs about as much as counting a few hundred samples.
#pragma omp parallel for schedule(static) if (count >= 1024)
    for (std::int64_t k = 0; k < count; ++k) keep[k] = predicate(stats_by_row[snps[k]]) ? 1 : 0;
    // Collected serially so that the survivors keep their input order.
    std::vector<std::int32_t> kept;
    for (std::size_t k = 0; k < snps.size(); ++k)
        if (keep[k]) kept.push_back(snps[k]);
    if (kept.empty()) throw std::runtime_error("All SNPs removed by " + name + " filter");
    logger << name << ": " << kept.size() << " variants retained\n";
    return kept;
}

std::vector<std::int32_t> qc_filter_variants(const std::string& name,
                                             const std::function<bool(const QCVariantStats&)>& predicate,
                                             const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                             const std::vector<std::int32_t>& snps, Logger& logger) {
    // Counts afresh for this one filter; when several filters share a sample list, make the counts
    // once and use the other overload.
    return qc_filter_variants(name, predicate, qc_variant_stats_by_row(bed, samples, snps), snps, logger);
}

std::vector<double> qc_precompute_maf_for_snps(const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                               const std::vector<std::int32_t>& snps) {
    const detail::QCSampleMask mask(bed, samples);
    const std::int64_t count = static_cast<std::int64_t>(snps.size());
    std::vector<double> maf(snps.size());
    const bool parallel = count * static_cast<std::int64_t>(bed.bytes_per_snp) >= detail::QC_PARALLEL_MIN_BYTES;
#pragma omp parallel for schedule(static) if (parallel)
    // maf[k] belongs to snps[k], so the result must be read with the same list, not by row number.
    for (std::int64_t k = 0; k < count; ++k) maf[k] = qc_maf(detail::masked_variant_stats(bed.row(snps[k]), mask));
    return maf;
}

}  // namespace quennix
