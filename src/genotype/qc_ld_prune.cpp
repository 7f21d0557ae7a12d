/*
 * Thins correlated variants one chromosome at a time. The entry point sorts the listed variants by
 * chromosome and position, builds a group per chromosome with frequencies and keep flags, and maps
 * the surviving flags back to input order. Within a group, the scan takes runs of comparisons from
 * a window generator, gets r2 from bit planes built for that group, and clears one flag of a
 * compared pair above the threshold. Later comparisons depend on earlier drops, so the order of
 * comparisons decides the result, and the threaded paths are arranged to preserve it.
 */
#include "genotype/qc_ld_prune.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/number_text.h"
#include "genotype/detail/qc_bytes.h"
#include "genotype/detail/qc_ld_planes.h"
#include "genotype/plink_lut.h"
#include "genotype/qc_filters.h"
#include "core/run_log.h"

namespace quennix {

namespace {

using detail::LdPairSums;
using detail::LdPlanes;
using detail::LdPlaneStore;
using detail::LdSampleWords;

// Works from integer sums over the samples called in both variants, so no per-sample data is
// needed here. For dosages 0, 1, 2 in both variants, n = 3, sx = 3 and sxx = 5, so variance and
// covariance are each 5/3 - 1 = 0.667 and r2 is 1.
double r2_from_sums(const LdPairSums& s) {
    if (s.n <= 1) return 0.0;
    const double w = 1.0 / static_cast<double>(s.n);
    const double mx = static_cast<double>(s.sx) * w, my = static_cast<double>(s.sy) * w;
    const double var_x = static_cast<double>(s.sxx) * w - mx * mx;
    const double var_y = static_cast<double>(s.syy) * w - my * my;
    // A variant that is constant over the shared samples has no defined correlation; returning 0
    // avoids dividing by zero and means the pair never exceeds a non-negative threshold.
    if (var_x <= 1e-12 || var_y <= 1e-12) return 0.0;
    const double cov = static_cast<double>(s.sxy) * w - mx * my;
    // Rounding can push the ratio slightly above 1, hence the cap.
    return std::min(cov * cov / (var_x * var_y), 1.0);
}

// r2 of entries a and b of a chromosome's planes.
double pair_r2(const LdPlanes& planes, std::int64_t a, std::int64_t b) {
    return r2_from_sums(planes.sums(static_cast<std::size_t>(a), static_cast<std::size_t>(b)));
}

// A negative dosage means missing. The sample is then left out of all six sums, so both means and
// variances cover the same samples as the cross product.
void add_pair(int x, int y, LdPairSums& s) {
    if (x < 0 || y < 0) return;
    ++s.n;
    s.sx += x;
    s.sy += y;
    s.sxx += x * x;
    s.syy += y * y;
    s.sxy += x * y;
}

// One comparison run: variant j (earlier) against the kept variants i in [begin, end).
struct Segment {
    // Indices are entries of the chromosome's sorted order, not .bed rows. begin may equal end,
    // which makes an empty run.
    std::int64_t j, begin, end;
};

// The comparisons of one chromosome in the order the scan makes them. Which
// variants they pair depends only on the window geometry; whether a pair is still
// compared depends on the drops made before it.
class SegmentSource {
public:
    virtual ~SegmentSource() = default;
    virtual bool next(Segment& seg) = 0;
    // The copy continues from the current position without moving the original, which lets a
    // caller look ahead. The caller owns the returned object.
    virtual SegmentSource* clone() const = 0;
};

// Base-pair windows: every later variant within window_bp of j.
class KbSegments : public SegmentSource {
public:
    KbSegments(const std::vector<std::int64_t>& bp, std::int64_t window_bp) : bp_(bp), window_bp_(window_bp) {}
    // Two-pointer walk: end_ only moves forward, because positions are sorted. With positions 100,
    // 150, 300 and a window of 50, the runs are [1, 2) for j = 0, then the empty [2, 2) and [3,
    // 3).
    bool next(Segment& seg) override {
        const std::int64_t g = static_cast<std::int64_t>(bp_.size());
        if (j_ >= g) return false;
        // Keeps end_ past j itself when the previous window reached no further than j, so begin
        // never exceeds end.
        end_ = std::max(end_, j_ + 1);
        // Unsigned difference: exact for sorted positions anywhere in the 64-bit range.
        while (end_ < g && static_cast<std::uint64_t>(bp_[end_]) - static_cast<std::uint64_t>(bp_[j_]) <=
                               static_cast<std::uint64_t>(window_bp_))
            ++end_;
        seg = Segment{j_, j_ + 1, end_};
        ++j_;
        return true;
    }
    SegmentSource* clone() const override { return new KbSegments(*this); }

private:
    // Held by reference and shared by clones, so the position vector must outlive the source and
    // stay unchanged during the scan.
    const std::vector<std::int64_t>& bp_;
    std::int64_t window_bp_;
    std::int64_t j_ = 0, end_ = 0;
};

// Overlapping variant-count windows run one after another. A pair of variants that
// both sat in the previous window and both survived it was compared there without a
// drop, so only pairs with a variant new to this window are compared again.
class CountSegments : public SegmentSource {
public:
    // Used with step smaller than window, so that successive windows overlap. For 5 variants,
    // window 3 and step 1, the non-empty runs are 0 with [1, 3), 1 with [2, 3), 1 and 2 with [3,
    // 4), then 2 and 3 with [4, 5).
    CountSegments(std::int64_t group_size, std::int64_t window, std::int64_t step)
        : g_(group_size), window_(window), step_(step) {
        open_window();
    }
    bool next(Segment& seg) override {
        while (start_ < g_) {
            if (j_ < end_) {
                // An entry already seen in the previous window only meets entries from fresh_ on;
                // an entry new to this window meets everything after it.
                const std::int64_t begin = j_ >= fresh_ ? j_ + 1 : std::max(j_ + 1, fresh_);
                seg = Segment{j_, begin, end_};
                ++j_;
                return true;
            }
            // Must be saved before open_window overwrites end_, since it marks where the next
            // window's new entries begin.
            prev_end_ = end_;
            start_ += step_;
            open_window();
        }
        return false;
    }
    SegmentSource* clone() const override { return new CountSegments(*this); }

private:
    // Skips windows with fewer than two variants, which occur at the chromosome's end. If none is
    // left, start_ ends at or beyond g_ and next() returns false.
    void open_window() {
        for (; start_ < g_; start_ += step_) {
            end_ = std::min(g_, start_ + window_);
            if (end_ - start_ >= 2) break;
        }
        j_ = start_;
        fresh_ = prev_end_ > start_ ? prev_end_ : start_;
    }
    std::int64_t g_, window_, step_;
    // prev_end_ starts at -1 so that the first window counts as entirely new and all its pairs are
    // compared.
    std::int64_t start_ = 0, end_ = 0, j_ = 0, prev_end_ = -1, fresh_ = 0;
};

// r2 of the pairs the scan asks for. With several threads it evaluates, in
// parallel, the next pairs the scan would ask for if nothing more were dropped;
// drops only remove pairs from that sequence, so the answers are those of the
// serial scan whatever the thread count.
class PairOracle {
public:
    PairOracle(const LdPlanes& planes, const std::vector<std::uint8_t>& kept, int threads)
        : planes_(planes), kept_(kept), threads_(threads) {}

    // Requests must arrive in scan order, with source already advanced past seg. Cached pairs that
    // the scan skipped because of a drop are passed over by moving the cursor; a new batch is
    // computed only when the cache runs out.
    double get(const Segment& seg, std::int64_t i, const SegmentSource& source) {
        if (threads_ <= 1) return pair_r2(planes_, seg.j, i);
        while (cursor_ < pairs_.size() && (pairs_[cursor_].first != seg.j || pairs_[cursor_].second != i)) ++cursor_;
        if (cursor_ == pairs_.size()) refill(seg, i, source);
        return values_[cursor_++];
    }

private:
    void refill(const Segment& seg, std::int64_t i, const SegmentSource& source) {
        // With 4 threads a batch holds up to 1024 pairs. A larger batch spreads the parallel
        // overhead but wastes more work when drops make its pairs unnecessary.
        const std::size_t batch = static_cast<std::size_t>(threads_) * 256;
        pairs_.clear();
        // Starts at the requested pair itself, so after a refill the answer is at index 0.
        for (std::int64_t k = i; k < seg.end && pairs_.size() < batch; ++k)
            if (kept_[k] || k == i) pairs_.emplace_back(seg.j, k);
        std::unique_ptr<SegmentSource> ahead(source.clone());
        Segment next;
        while (pairs_.size() < batch && ahead->next(next)) {
            if (!kept_[next.j]) continue;
            for (std::int64_t k = next.begin; k < next.end && pairs_.size() < batch; ++k)
                if (kept_[k]) pairs_.emplace_back(next.j, k);
        }
        values_.resize(pairs_.size());
        const std::int64_t count = static_cast<std::int64_t>(pairs_.size());
        // Each pair reads two rows of the planes.
        const bool parallel = count * 16 * static_cast<std::int64_t>(planes_.words()) >= detail::QC_PARALLEL_MIN_BYTES;
#pragma omp parallel for schedule(static) num_threads(threads_) if (parallel)
        for (std::int64_t p = 0; p < count; ++p)
            values_[p] = pair_r2(planes_, pairs_[p].first, pairs_[p].second);
        cursor_ = 0;
    }

    const LdPlanes& planes_;
    // A live view of the group's flags. The scan changes them only between calls to get(), so they
    // are stable while a batch is being collected.
    const std::vector<std::uint8_t>& kept_;
    int threads_;
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs_;
    std::vector<double> values_;
    std::size_t cursor_ = 0;
};

// One chromosome: its entries in sorted order, their frequencies and keep flags.
struct LdGroup {
    std::vector<std::int32_t> rows;  // .bed rows
    std::vector<std::int64_t> bp;
    std::vector<double> maf;
    // One byte per entry, so threads working on different windows can write neighbouring flags
    // without a data race.
    std::vector<std::uint8_t> kept;
    double r2_threshold = 0.0;

    // Compares j with i; returns true when j was dropped.
    bool resolve(std::int64_t j, std::int64_t i, double r2) {
        // Written as a negated comparison so that a NaN r2 drops nothing; an r2 equal to the
        // threshold also keeps both variants.
        if (!(r2 > r2_threshold)) return false;
        // The factor treats frequencies that differ only by rounding as equal, and then the later
        // entry i goes. With 0.10 for j and 0.30 for i, j is dropped; with 0.20 for both, i is
        // dropped. One of the two always survives.
        if (maf[j] < 0.999999999999 * maf[i]) {
            kept[j] = 0;
            return true;
        }
        kept[i] = 0;
        return false;
    }
};

// Runs the scan of one chromosome over the segments of source.
void scan_segments(LdGroup& group, SegmentSource& source, PairOracle& oracle) {
    Segment seg;
    while (source.next(seg)) {
        // Flags are read at the moment of use: an entry dropped by an earlier run neither starts a
        // run nor is compared again.
        if (!group.kept[seg.j]) continue;
        for (std::int64_t i = seg.begin; i < seg.end; ++i) {
            if (!group.kept[i]) continue;
            // Once j is dropped, the rest of its run is abandoned, so j cannot remove further
            // variants.
            if (group.resolve(seg.j, i, oracle.get(seg, i, source))) break;
        }
    }
}

// Disjoint variant-count windows are independent and run in parallel; each window
// changes only its own entries' flags.
void scan_disjoint_windows(LdGroup& group, const LdPlanes& planes, std::int64_t window, std::int64_t step,
                           int threads) {
    const std::int64_t g = static_cast<std::int64_t>(group.kept.size());
    // Rounds up so that a final partial window is included. This needs step >= window. With 10
    // variants, window 3 and step 4, the windows are [0, 3), [4, 7) and [8, 10); entries 3 and 7
    // fall in none and are kept.
    const std::int64_t n_windows = (g + step - 1) / step;
    const bool parallel = threads > 1 && g * window * 16 * static_cast<std::int64_t>(planes.words()) >=
                                             detail::QC_PARALLEL_MIN_BYTES;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (parallel)
    for (std::int64_t w = 0; w < n_windows; ++w) {
        const std::int64_t start = w * step, end = std::min(g, start + window);
        if (end - start < 2) continue;
        for (std::int64_t j = start; j < end; ++j) {
            if (!group.kept[j]) continue;
            for (std::int64_t i = j + 1; i < end; ++i) {
                if (!group.kept[i]) continue;
                if (group.resolve(j, i, pair_r2(planes, j, i))) break;
            }
        }
    }
}

// by_kb selects window_bp; otherwise window_snps and step apply, and their relation decides
// whether windows overlap.
struct LdWindowRule {
    bool by_kb;
    std::int64_t window_bp, window_snps, step;
};

// Prunes one chromosome with `threads` threads of its own.
void prune_group(LdGroup& group, const QCBedData& bed, const LdSampleWords& samples, const LdWindowRule& rule,
                 int threads, LdPlaneStore& store) {
    const std::int64_t size = static_cast<std::int64_t>(group.rows.size());
    // A lone variant has nothing to be compared with, so building its planes is skipped.
    if (size < 2) return;
    const LdPlanes planes(bed, samples, group.rows, threads, store);
    PairOracle oracle(planes, group.kept, threads);
    if (rule.by_kb) {
        KbSegments source(group.bp, rule.window_bp);
        scan_segments(group, source, oracle);
    } else if (rule.step < rule.window_snps) {
        CountSegments source(size, rule.window_snps, rule.step);
        scan_segments(group, source, oracle);
    } else {
        scan_disjoint_windows(group, planes, rule.window_snps, rule.step, threads);
    }
}

// 0.5 kb becomes 500 bp. NaN, infinity and values too large for 64 bits become the largest
// integer, which keeps llround within its range.
std::int64_t window_in_bp(double window_kb) {
    const double bp = window_kb * 1000.0;
    if (!(bp < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::llround(bp));
}

}  // namespace

// Reads the packed genotypes directly, without building planes, which suits single pairs. A
// variant paired with itself gives 1 even if it is constant.
double qc_snp_ld_r2(const QCBedData& bed, std::int64_t snp_a, std::int64_t snp_b,
                    const std::vector<std::int32_t>& samples, bool all_samples) {
    if (snp_a == snp_b) return 1.0;
    ensure_plink_byte_luts();
    const std::uint8_t* ra = bed.row(snp_a);
    const std::uint8_t* rb = bed.row(snp_b);
    LdPairSums s;
    if (all_samples) {
        // Whole bytes go through a table indexed by both bytes, adding the six sums of four
        // samples at once. The remaining samples are added singly, so the padding bits of the last
        // byte are not counted: 10 samples give 2 full bytes and 2 single ones.
        const std::uint64_t full = bed.n_samples / 4;
        for (std::uint64_t k = 0; k < full; ++k) {
            const std::int16_t* e = PLINK_PAIR_LUT[256 * ra[k] + rb[k]];
            s.n += e[0];
            s.sx += e[1];
            s.sy += e[2];
            s.sxx += e[3];
            s.syy += e[4];
            s.sxy += e[5];
        }
        for (std::uint64_t k = 0; k < bed.n_samples % 4; ++k)
            add_pair(PLINK_BYTE_GENO_LUT[ra[full]][k], PLINK_BYTE_GENO_LUT[rb[full]][k], s);
    } else {
        for (std::int32_t p : samples) {
            // Four samples share a byte, lowest bits first: sample 6 is in byte 1 at shift 4.
            const std::size_t byte = static_cast<std::size_t>(p) >> 2;
            const int shift = 2 * (p & 3);
            add_pair(DECODE_TABLE[(ra[byte] >> shift) & 3], DECODE_TABLE[(rb[byte] >> shift) & 3], s);
        }
    }
    return r2_from_sums(s);
}

std::vector<std::int32_t> qc_ld_prune_global(const QCBedData& bed, const std::vector<QCPlinkBimRecord>& bim_records,
                                             const std::vector<std::int32_t>& samples,
                                             const std::vector<std::int32_t>& snps, const QCLdPruneSpec& prune,
                                             int threads, Logger& logger) {
    if (prune.mode == LD_PRUNE_NONE) return snps;
    const bool by_kb = prune.mode == LD_PRUNE_KB;
    logger << "\n🔧 Running global LD pruning (" << (by_kb ? "--indep-pairwise-kb" : "--indep-pairwise-count")
           << ")...\n";
    if (snps.empty()) return snps;
    threads = std::max(threads, 1);
    // A step below 1 would leave the window start in place or divide by zero.
    const std::int64_t step = std::max(prune.step, 1);
    const std::int64_t window_bp = window_in_bp(prune.window_kb);
    const std::int64_t window_snps = prune.window_snps;

    logger << "\n🔧 Precomputing MAF for LD pruning...\n";
    const std::vector<double> maf = qc_precompute_maf_for_snps(bed, samples, snps);
    logger << "✅ MAF precomputed for " << snps.size() << " variants.\n";

    const std::size_t count = snps.size();
    // order holds positions in snps, which also index maf; snps[k] in turn is the .bed row and the
    // .bim record. Mixing these index spaces would read another variant's data.
    std::vector<std::int32_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = static_cast<std::int32_t>(k);
    auto record = [&](std::int32_t k) -> const QCPlinkBimRecord& { return bim_records[static_cast<std::size_t>(snps[k])]; };
    // Chromosome labels compare as byte strings: "10" sorts before "2".
    std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        const QCPlinkBimRecord &ra = record(a), &rb = record(b);
        const int c = ra.chrom.compare(rb.chrom);
        if (c != 0) return c < 0;
        if (ra.bp != rb.bp) return ra.bp < rb.bp;
        return a < b;
    });

    // Chromosomes are independent: with at least as many chromosomes as threads
    // each thread prunes whole chromosomes, otherwise the threads share each one.
    std::vector<LdGroup> groups;
    // Sorting has made each chromosome one contiguous stretch [g0, g1), so the groups laid end to
    // end follow order exactly.
    for (std::size_t g0 = 0; g0 < count;) {
        std::size_t g1 = g0 + 1;
        while (g1 < count && record(order[g1]).chrom == record(order[g0]).chrom) ++g1;
        LdGroup group;
        group.r2_threshold = prune.r2;
        for (std::size_t e = g0; e < g1; ++e) {
            const std::int32_t k = order[e];
            group.rows.push_back(snps[k]);
            group.bp.push_back(record(k).bp);
            group.maf.push_back(maf[k]);
        }
        group.kept.assign(g1 - g0, 1);
        groups.push_back(std::move(group));
        g0 = g1;
    }
    const LdSampleWords sample_words(bed, samples);
    const LdWindowRule rule{by_kb, window_bp, window_snps, step};
    const std::int64_t n_groups = static_cast<std::int64_t>(groups.size());
    if (threads > 1 && n_groups >= threads) {
        // Planes are built in the store, so threads pruning at the same time need separate ones;
        // reusing a store from chromosome to chromosome saves allocations.
        std::vector<LdPlaneStore> stores(static_cast<std::size_t>(threads));  // one per thread
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (std::int64_t g = 0; g < n_groups; ++g)
            prune_group(groups[g], bed, sample_words, rule, 1, stores[static_cast<std::size_t>(omp_get_thread_num())]);
    } else {
        LdPlaneStore store;
        for (LdGroup& group : groups) prune_group(group, bed, sample_words, rule, threads, store);
    }

    std::vector<std::uint8_t> kept(count, 1);
    std::int64_t total_dropped = 0;
    // Offset of the current group in order, so entry e of the group is position order[first + e]
    // in snps. It has to advance by the full group size, dropped entries included.
    std::size_t first = 0;
    for (const LdGroup& group : groups) {
        std::int64_t dropped = 0;
        for (std::size_t e = 0; e < group.kept.size(); ++e) {
            if (group.kept[e]) continue;
            kept[order[first + e]] = 0;
            ++dropped;
        }
        logger << "Pruned " << dropped << " variants from chromosome " << record(order[first]).chrom << ", leaving "
               << (static_cast<std::int64_t>(group.kept.size()) - dropped) << ".\n";
        total_dropped += dropped;
        first += group.kept.size();
    }

    // Walking snps rather than order restores the caller's sequence.
    std::vector<std::int32_t> retained;
    for (std::size_t k = 0; k < count; ++k)
        if (kept[k]) retained.push_back(snps[k]);
    if (retained.empty()) throw std::runtime_error("All SNPs removed by LD pruning");
    logger << "Pruning complete. " << total_dropped << " of " << count << " variants removed.\n";
    logger << "📐 Global LD pruning: " << count << " -> " << retained.size() << " SNPs retained (window=";
    if (by_kb) logger << detail::fixed_text(static_cast<double>(window_bp) * 0.001, 1) << " kb, step=";
    else logger << window_snps << " variants, step=";
    logger << step << ", r2=" << number_text(prune.r2) << ")\n";
    return retained;
}

}  // namespace quennix
