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

#include "genotype/detail/qc_bytes.h"
#include "genotype/plink_lut.h"
#include "genotype/qc_filters.h"
#include "numerics/report/run_log.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .bed word decoding assumes little-endian loads");

namespace {

// Sums over the samples called in both variants (x: first, y: second dosage).
struct PairSums {
    std::int64_t n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
};

double r2_from_sums(const PairSums& s) {
    if (s.n <= 1) return 0.0;
    const double w = 1.0 / static_cast<double>(s.n);
    const double mx = static_cast<double>(s.sx) * w, my = static_cast<double>(s.sy) * w;
    const double var_x = static_cast<double>(s.sxx) * w - mx * mx;
    const double var_y = static_cast<double>(s.syy) * w - my * my;
    if (var_x <= 1e-12 || var_y <= 1e-12) return 0.0;
    const double cov = static_cast<double>(s.sxy) * w - mx * my;
    return std::min(cov * cov / (var_x * var_y), 1.0);
}

void add_pair(int x, int y, PairSums& s) {
    if (x < 0 || y < 0) return;
    ++s.n;
    s.sx += x;
    s.sy += y;
    s.sxx += x * x;
    s.syy += y * y;
    s.sxy += x * y;
}

constexpr std::uint64_t M55 = 0x5555555555555555ULL;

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

// Bit planes of one variant, 64 samples per word, restricted to the listed samples:
// A1 = dosage >= 1, A2 = dosage 2, C = called. A dosage is A1 + A2, its square
// A1 + 3*A2, and the six pair sums become popcounts of ANDs of these planes.
QC_POPCOUNT_CLONES
void build_planes(const std::uint8_t* row, std::size_t row_bytes, const std::uint64_t* keep, std::size_t words,
                  std::uint64_t* a1, std::uint64_t* a2, std::uint64_t* called, std::int64_t totals[3]) {
    std::int64_t n_called = 0, ones = 0, twos = 0;
    for (std::size_t t = 0; t < words; ++t) {
        const std::uint64_t w0 = detail::load_row_word(row, row_bytes, 16 * t);
        const std::uint64_t w1 = detail::load_row_word(row, row_bytes, 16 * t + 8);
        const std::uint64_t lo = even_bits(w0) | (even_bits(w1) << 32);
        const std::uint64_t hi = even_bits(w0 >> 1) | (even_bits(w1 >> 1) << 32);
        a1[t] = ~lo & keep[t];
        a2[t] = ~lo & ~hi & keep[t];
        called[t] = (~lo | hi) & keep[t];
        n_called += __builtin_popcountll(called[t]);
        ones += __builtin_popcountll(a1[t]);
        twos += __builtin_popcountll(a2[t]);
    }
    totals[0] = n_called;
    totals[1] = ones + twos;
    totals[2] = ones + 3 * twos;
}

// The plane sums that depend on both variants; terms that a fully called partner
// makes equal to a per-variant total are skipped.
QC_POPCOUNT_CLONES
void pair_plane_sums(const std::uint64_t* a, const std::uint64_t* b, std::size_t words, bool a_full, bool b_full,
                     std::int64_t out[6]) {
    const std::uint64_t *a1 = a, *a2 = a + words, *ac = a + 2 * words;
    const std::uint64_t *b1 = b, *b2 = b + words, *bc = b + 2 * words;
    std::int64_t sxy = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0, n = 0;
    if (a_full && b_full) {
        for (std::size_t t = 0; t < words; ++t)
            sxy += __builtin_popcountll(a1[t] & b1[t]) + __builtin_popcountll(a1[t] & b2[t]) +
                   __builtin_popcountll(a2[t] & b1[t]) + __builtin_popcountll(a2[t] & b2[t]);
    } else {
        for (std::size_t t = 0; t < words; ++t) {
            sxy += __builtin_popcountll(a1[t] & b1[t]) + __builtin_popcountll(a1[t] & b2[t]) +
                   __builtin_popcountll(a2[t] & b1[t]) + __builtin_popcountll(a2[t] & b2[t]);
            x1 += __builtin_popcountll(a1[t] & bc[t]);
            x2 += __builtin_popcountll(a2[t] & bc[t]);
            y1 += __builtin_popcountll(b1[t] & ac[t]);
            y2 += __builtin_popcountll(b2[t] & ac[t]);
            n += __builtin_popcountll(ac[t] & bc[t]);
        }
    }
    out[0] = n;
    out[1] = x1;
    out[2] = x2;
    out[3] = y1;
    out[4] = y2;
    out[5] = sxy;
}

// The listed samples as one bit per .fam slot.
struct LdSampleWords {
    LdSampleWords(const QCBedData& bed, const std::vector<std::int32_t>& samples)
        : words((bed.n_samples + 63) / 64), keep(words, 0), n_listed(static_cast<std::int64_t>(samples.size())) {
        for (std::int32_t s : samples) keep[static_cast<std::size_t>(s) >> 6] |= std::uint64_t(1) << (s & 63);
    }
    std::size_t words;
    std::vector<std::uint64_t> keep;
    std::int64_t n_listed;
};

// Planes of the variants of one chromosome, in sorted order.
class LdPlanes {
public:
    LdPlanes(const QCBedData& bed, const LdSampleWords& samples, const std::vector<std::int32_t>& rows, int threads)
        : words_(samples.words), n_listed_(samples.n_listed), planes_(rows.size() * 3 * words_, 0),
          totals_(rows.size() * 3, 0) {
        const std::int64_t count = static_cast<std::int64_t>(rows.size());
        const bool parallel = threads > 1 && count * static_cast<std::int64_t>(bed.bytes_per_snp) >=
                                                  detail::QC_PARALLEL_MIN_BYTES;
#pragma omp parallel for schedule(static) num_threads(threads) if (parallel)
        for (std::int64_t e = 0; e < count; ++e) {
            std::uint64_t* p = planes_.data() + static_cast<std::size_t>(e) * 3 * words_;
            build_planes(bed.row(rows[e]), static_cast<std::size_t>(bed.bytes_per_snp), samples.keep.data(), words_,
                         p, p + words_, p + 2 * words_, totals_.data() + 3 * e);
        }
    }

    std::size_t words() const { return words_; }

    double r2(std::size_t a, std::size_t b) const {
        const std::int64_t* ta = totals_.data() + 3 * a;
        const std::int64_t* tb = totals_.data() + 3 * b;
        const bool a_full = ta[0] == n_listed_, b_full = tb[0] == n_listed_;
        std::int64_t raw[6];
        pair_plane_sums(planes_.data() + a * 3 * words_, planes_.data() + b * 3 * words_, words_, a_full, b_full, raw);
        PairSums s;
        // A variant called in every listed sample leaves the other's totals unchanged.
        s.n = a_full ? tb[0] : (b_full ? ta[0] : raw[0]);
        s.sx = b_full ? ta[1] : raw[1] + raw[2];
        s.sxx = b_full ? ta[2] : raw[1] + 3 * raw[2];
        s.sy = a_full ? tb[1] : raw[3] + raw[4];
        s.syy = a_full ? tb[2] : raw[3] + 3 * raw[4];
        s.sxy = raw[5];
        return r2_from_sums(s);
    }

private:
    std::size_t words_;
    std::int64_t n_listed_;
    std::vector<std::uint64_t> planes_;
    std::vector<std::int64_t> totals_;  // per variant: called, sum of dosages, sum of squares
};

// One comparison run: variant j (earlier) against the kept variants i in [begin, end).
struct Segment {
    std::int64_t j, begin, end;
};

// The comparisons of one chromosome in the order the scan makes them. Which
// variants they pair depends only on the window geometry; whether a pair is still
// compared depends on the drops made before it.
class SegmentSource {
public:
    virtual ~SegmentSource() = default;
    virtual bool next(Segment& seg) = 0;
    virtual SegmentSource* clone() const = 0;
};

// Base-pair windows: every later variant within window_bp of j.
class KbSegments : public SegmentSource {
public:
    KbSegments(const std::vector<std::int64_t>& bp, std::int64_t window_bp) : bp_(bp), window_bp_(window_bp) {}
    bool next(Segment& seg) override {
        const std::int64_t g = static_cast<std::int64_t>(bp_.size());
        if (j_ >= g) return false;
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
    const std::vector<std::int64_t>& bp_;
    std::int64_t window_bp_;
    std::int64_t j_ = 0, end_ = 0;
};

// Overlapping variant-count windows run one after another. A pair of variants that
// both sat in the previous window and both survived it was compared there without a
// drop, so only pairs with a variant new to this window are compared again.
class CountSegments : public SegmentSource {
public:
    CountSegments(std::int64_t group_size, std::int64_t window, std::int64_t step)
        : g_(group_size), window_(window), step_(step) {
        open_window();
    }
    bool next(Segment& seg) override {
        while (start_ < g_) {
            if (j_ < end_) {
                const std::int64_t begin = j_ >= fresh_ ? j_ + 1 : std::max(j_ + 1, fresh_);
                seg = Segment{j_, begin, end_};
                ++j_;
                return true;
            }
            prev_end_ = end_;
            start_ += step_;
            open_window();
        }
        return false;
    }
    SegmentSource* clone() const override { return new CountSegments(*this); }

private:
    void open_window() {
        for (; start_ < g_; start_ += step_) {
            end_ = std::min(g_, start_ + window_);
            if (end_ - start_ >= 2) break;
        }
        j_ = start_;
        fresh_ = prev_end_ > start_ ? prev_end_ : start_;
    }
    std::int64_t g_, window_, step_;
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

    double get(const Segment& seg, std::int64_t i, const SegmentSource& source) {
        if (threads_ <= 1) return planes_.r2(static_cast<std::size_t>(seg.j), static_cast<std::size_t>(i));
        while (cursor_ < pairs_.size() && (pairs_[cursor_].first != seg.j || pairs_[cursor_].second != i)) ++cursor_;
        if (cursor_ == pairs_.size()) refill(seg, i, source);
        return values_[cursor_++];
    }

private:
    void refill(const Segment& seg, std::int64_t i, const SegmentSource& source) {
        const std::size_t batch = static_cast<std::size_t>(threads_) * 256;
        pairs_.clear();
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
            values_[p] = planes_.r2(static_cast<std::size_t>(pairs_[p].first), static_cast<std::size_t>(pairs_[p].second));
        cursor_ = 0;
    }

    const LdPlanes& planes_;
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
    std::vector<std::uint8_t> kept;
    double r2_threshold = 0.0;

    // Compares j with i; returns true when j was dropped.
    bool resolve(std::int64_t j, std::int64_t i, double r2) {
        if (!(r2 > r2_threshold)) return false;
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
        if (!group.kept[seg.j]) continue;
        for (std::int64_t i = seg.begin; i < seg.end; ++i) {
            if (!group.kept[i]) continue;
            if (group.resolve(seg.j, i, oracle.get(seg, i, source))) break;
        }
    }
}

// Disjoint variant-count windows are independent and run in parallel; each window
// changes only its own entries' flags.
void scan_disjoint_windows(LdGroup& group, const LdPlanes& planes, std::int64_t window, std::int64_t step,
                           int threads) {
    const std::int64_t g = static_cast<std::int64_t>(group.kept.size());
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
                if (group.resolve(j, i, planes.r2(static_cast<std::size_t>(j), static_cast<std::size_t>(i)))) break;
            }
        }
    }
}

struct LdWindowRule {
    bool by_kb;
    std::int64_t window_bp, window_snps, step;
};

// Prunes one chromosome with `threads` threads of its own.
void prune_group(LdGroup& group, const QCBedData& bed, const LdSampleWords& samples, const LdWindowRule& rule,
                 int threads) {
    const std::int64_t size = static_cast<std::int64_t>(group.rows.size());
    if (size < 2) return;
    const LdPlanes planes(bed, samples, group.rows, threads);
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

std::int64_t window_in_bp(double window_kb) {
    const double bp = window_kb * 1000.0;
    if (!(bp < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::llround(bp));
}

std::string fixed_one_decimal(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(1) << value;
    return out.str();
}

}  // namespace

double qc_snp_ld_r2(const QCBedData& bed, std::int64_t snp_a, std::int64_t snp_b,
                    const std::vector<std::int32_t>& samples, bool all_samples) {
    if (snp_a == snp_b) return 1.0;
    ensure_plink_byte_luts();
    const std::uint8_t* ra = bed.row(snp_a);
    const std::uint8_t* rb = bed.row(snp_b);
    PairSums s;
    if (all_samples) {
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
            const std::size_t byte = static_cast<std::size_t>(p) >> 2;
            const int shift = 2 * (p & 3);
            add_pair(DECODE_TABLE[(ra[byte] >> shift) & 3], DECODE_TABLE[(rb[byte] >> shift) & 3], s);
        }
    }
    return r2_from_sums(s);
}

std::vector<std::int32_t> qc_ld_prune_global(const QCBedData& bed, const std::vector<QCPlinkBimRecord>& bim_records,
                                             const std::vector<std::int32_t>& samples,
                                             const std::vector<std::int32_t>& snps, const QCLdPruneSpec& spec,
                                             int threads, Logger& logger) {
    if (spec.mode == LD_PRUNE_NONE) return snps;
    const bool by_kb = spec.mode == LD_PRUNE_KB;
    logger << "\n🔧 Running global LD pruning (" << (by_kb ? "--indep-pairwise-kb" : "--indep-pairwise-count")
           << ")...\n";
    if (snps.empty()) return snps;
    threads = std::max(threads, 1);
    const std::int64_t step = std::max(spec.step, 1);
    const std::int64_t window_bp = window_in_bp(spec.window_kb);
    const std::int64_t window_snps = spec.window_snps;

    logger << "\n🔧 Precomputing MAF for LD pruning...\n";
    const std::vector<double> maf = qc_precompute_maf_for_snps(bed, samples, snps);
    logger << "✅ MAF precomputed for " << snps.size() << " variants.\n";

    const std::size_t count = snps.size();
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
    for (std::size_t g0 = 0; g0 < count;) {
        std::size_t g1 = g0 + 1;
        while (g1 < count && record(order[g1]).chrom == record(order[g0]).chrom) ++g1;
        LdGroup group;
        group.r2_threshold = spec.r2;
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
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
        for (std::int64_t g = 0; g < n_groups; ++g) prune_group(groups[g], bed, sample_words, rule, 1);
    } else {
        for (LdGroup& group : groups) prune_group(group, bed, sample_words, rule, threads);
    }

    std::vector<std::uint8_t> kept(count, 1);
    std::int64_t total_dropped = 0;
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

    std::vector<std::int32_t> retained;
    for (std::size_t k = 0; k < count; ++k)
        if (kept[k]) retained.push_back(snps[k]);
    if (retained.empty()) throw std::runtime_error("All SNPs removed by LD pruning");
    logger << "Pruning complete. " << total_dropped << " of " << count << " variants removed.\n";
    logger << "📐 Global LD pruning: " << count << " -> " << retained.size() << " SNPs retained (window=";
    if (by_kb) logger << fixed_one_decimal(static_cast<double>(window_bp) * 0.001) << " kb, step=";
    else logger << window_snps << " variants, step=";
    logger << step << ", r2=" << detail::qc_number_text(spec.r2) << ")\n";
    return retained;
}
