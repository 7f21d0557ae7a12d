/*
 * Filters a PLINK file set by ID lists, call rates, allele frequency, Hardy-Weinberg p-value and
 * LD, and writes what remains as a new set. Two index vectors, one of samples and one of variants,
 * always hold input positions; each step replaces one of them with what it retains. The .bed is
 * read once and left unchanged, and the final indices pick the text lines and the 2-bit codes to
 * write. Sample filters run before the variant statistics, which depend on them.
 */
#include "genotype/qc.h"


#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/number_text.h"
#include "genotype/detail/huge_pages.h"
#include "genotype/detail/qc_bytes.h"
#include "genotype/qc_filters.h"
#include "genotype/qc_ld_prune.h"
#include "core/output_file.h"
#include "core/run_log.h"

namespace quennix {

namespace {


const char* const SAME_PREFIX_MESSAGE = "--QC output prefix must differ from input --bedfile prefix";
const char* const PLINK_EXTENSIONS[3] = {".bed", ".bim", ".fam"};

// The outputs must never replace an input, whatever spelling or link leads to it.
void refuse_overwriting_inputs(const std::string& bed_prefix, const std::string& out_prefix,
                               const std::vector<std::string>& lists) {
    // Every output is compared with all three inputs, not just the one of its own extension,
    // because a link named as the output .bed could lead to the input .fam.
    for (const char* out_ext : PLINK_EXTENSIONS) {
        const std::string out = out_prefix + out_ext;
        for (const char* in_ext : PLINK_EXTENSIONS)
            if (same_existing_file(out, bed_prefix + in_ext)) throw std::runtime_error(SAME_PREFIX_MESSAGE);
        for (const std::string& list : lists)
            if (!list.empty() && same_existing_file(out, list))
                throw std::runtime_error("--QC output file " + out + " would overwrite the ID list " + list);
    }
}

// Writes the stored line of each kept record in the order of `kept`. The .bed writer walks the
// same index vectors, which keeps line p of the text files matched to slot or row p of the .bed.
template <typename Record>
void write_lines(std::ostream& out, const std::vector<Record>& records, const std::vector<std::int32_t>& kept) {
    for (std::int32_t p : kept) {
        const std::string& line = records[static_cast<std::size_t>(p)].line;
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.put('\n');
    }
}

// How many IDs of a --keep/--remove/--extract/--exclude list the file set holds:
// logged, and a warning when none, since such a list filters nothing (or everything).
template <typename Record>
void log_list_matches(const std::string& list_path, const QCIdSet& listed, const std::vector<Record>& records,
                      std::string Record::*id, const std::string& option, const std::string& set_file,
                      Logger& logger) {
    // Collecting the file's IDs in a set first makes the result a count of distinct listed names:
    // an ID carried by several records still counts once.
    QCIdSet present;
    present.reserve(records.size());
    for (const Record& record : records) present.insert(record.*id);
    std::size_t matched = 0;
    for (const std::string& name : listed) matched += present.count(name);
    logger << option << ": " << matched << " of " << listed.size() << " listed IDs found in " << set_file << "\n";
    // Only a warning, since an unmatched --remove or --exclude list is harmless; when an unmatched
    // --keep or --extract list leaves nothing, the calling step throws.
    if (matched == 0)
        logger << "⚠️  Warning: no ID of the " << option << " list " << list_path << " is in " << set_file << "\n";
}

// A contiguous stretch of retained samples: input slots [start, start + length).
struct SampleRun {
    std::int64_t start, length;
};

// Joins neighbouring indices so that pack_row can move many codes at a time. Samples 0, 1, 2, 5, 6
// give the runs {0, 3} and {5, 2}. The order of `samples` is kept, so an index that does not
// follow its predecessor just starts a new run.
std::vector<SampleRun> sample_runs(const std::vector<std::int32_t>& samples) {
    std::vector<SampleRun> runs;
    for (std::int32_t s : samples) {
        if (!runs.empty() && runs.back().start + runs.back().length == s) ++runs.back().length;
        else runs.push_back(SampleRun{s, 1});
    }
    return runs;
}

// Packs the 2-bit codes of the runs, in order, from output slot 0; writes every
// byte of the row, the unused slots of its last byte as 00.
void pack_row(const std::uint8_t* src, std::size_t src_bytes, const std::vector<SampleRun>& runs, std::uint8_t* dst) {
    // Invariants of the loop: `fill` stays below 32, and the bits of `acc` above its `fill` codes
    // are zero, so new codes can be ORed in.
    std::uint64_t acc = 0;  // pending output codes, slot `fill` next
    int fill = 0;
    std::size_t out_byte = 0;
    for (const SampleRun& run : runs) {
        std::int64_t s = run.start, left = run.length;
        while (left > 0) {
            // A word loaded at byte s/4 holds at least 28 codes from slot s on.
            const int k = static_cast<int>(std::min<std::int64_t>(left, 28));
            // The shift drops the slots before s in its byte: for s = 5 the word starts at byte 1
            // and moves down 2 bits, leaving slot 5 lowest.
            std::uint64_t v = detail::load_row_word(src, src_bytes, static_cast<std::size_t>(s >> 2)) >> (2 * (s & 3));
            // Clears the codes past the run, which would otherwise leak into later output slots.
            // With k at most 28 the shift stays below 64.
            v &= (std::uint64_t(1) << (2 * k)) - 1;
            acc |= v << (2 * fill);
            // The word is full, so it is stored and the codes that did not fit start the next one.
            // With fill = 20 and k = 28, 12 codes complete the word, the other 16 are v >> 24, and
            // fill becomes 16.
            if (fill + k >= 32) {
                std::memcpy(dst + out_byte, &acc, 8);
                out_byte += 8;
                // Reaching this branch with k at most 28 means fill is at least 4, so the shift is
                // at most 56; a shift by 64 would be undefined.
                acc = v >> (2 * (32 - fill));
                fill = fill + k - 32;
            } else {
                fill += k;
            }
            s += k;
            left -= k;
        }
    }
    // Stores only the bytes in use, so the write ends inside the row: 5 pending codes take 2
    // bytes. Taking the first bytes of `acc` relies on a little-endian machine.
    if (fill > 0) std::memcpy(dst + out_byte, &acc, static_cast<std::size_t>((fill + 3) / 4));
}

}  // namespace

// Writes a stand-alone .bed. The commit is reached only when every row was written, since the
// stream overload throws on a write error.
void write_qc_bed_subset(const std::string& path, const QCBedData& bed, const std::vector<std::int32_t>& samples,
                         const std::vector<std::int32_t>& snps) {
    OutputSet files;
    std::ofstream& out = files.open(path, std::ios::binary);
    write_qc_bed_subset(out, path, bed, samples, snps);
    files.commit();
}

void write_qc_bed_subset(std::ostream& out, const std::string& path, const QCBedData& bed,
                         const std::vector<std::int32_t>& samples, const std::vector<std::int32_t>& snps) {
    // The two PLINK magic bytes, then 1 for variant-major order, where each row holds one variant
    // over all samples.
    const char header[3] = {0x6C, 0x1B, 0x01};
    out.write(header, 3);

    const std::size_t k = samples.size();
    const std::size_t width = (k + 3) / 4;
    const std::size_t src_bytes = static_cast<std::size_t>(bed.bytes_per_snp);
    const bool whole_rows = detail::qc_is_all_samples(bed, samples);
    const std::vector<SampleRun> runs = sample_runs(samples);
    // Chunks hold about 16 MiB: 10000 samples take 2500 bytes a row, giving 6710 rows. The inner
    // maximum avoids dividing by zero when there are no samples, and the outer one keeps at least
    // one row per chunk so the loop advances.
    const std::size_t rows_per_chunk = std::max<std::size_t>(1, std::size_t(16777216) / std::max<std::size_t>(width, 1));
    // The buffer is reused across chunks without being cleared, so both branches below must set
    // all `width` bytes of a row.
    std::vector<std::uint8_t, detail::UninitAllocator<std::uint8_t>> buffer(rows_per_chunk * width);
    detail::advise_huge_pages_for(buffer.data(), buffer.size());

    for (std::size_t first = 0; first < snps.size(); first += rows_per_chunk) {
        const std::int64_t rows = static_cast<std::int64_t>(std::min(rows_per_chunk, snps.size() - first));
#pragma omp parallel for schedule(static) if (rows * static_cast<std::int64_t>(width) >= detail::QC_PARALLEL_MIN_BYTES)
        // Each row fills its own slice of the buffer, so threads never share a byte; the write
        // after the loop is serial and keeps the order of `snps`.
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::uint8_t* src = bed.row(snps[first + static_cast<std::size_t>(r)]);
            std::uint8_t* dst = buffer.data() + static_cast<std::size_t>(r) * width;
            if (whole_rows) {
                std::memcpy(dst, src, width);
                // Zeroes the padding slots, as pack_row does. For k = 10 the last byte holds 2
                // samples and the mask is 15.
                if (k % 4) dst[width - 1] &= static_cast<std::uint8_t>((1u << (2 * (k % 4))) - 1);
            } else {
                pack_row(src, src_bytes, runs, dst);
            }
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(rows * width));
        // Checked after every chunk, so a full disk stops the run early.
        if (!out) throw std::runtime_error("Error writing " + path);
    }
}

// Runs the whole filter. An empty list path or a negative threshold switches that step off, and
// all thresholds are inclusive for the variant filters. The order of steps matters: changing it
// changes which samples and variants the later ones count.
void run_plink_qc_filter(const std::string& bed_prefix, const std::string& out_prefix, const std::string& extract,
                         const std::string& exclude, const std::string& keep, const std::string& remove, double maf,
                         double hwe, double geno_rate, double indv_rate, const QCLdPruneSpec& prune, int threads,
                         Logger& logger) {
    if (bed_prefix.empty()) throw std::runtime_error("--QC requires --bedfile <prefix>");
    if (out_prefix.empty()) throw std::runtime_error("--QC requires --out <prefix>");
    if (bed_prefix == out_prefix) throw std::runtime_error(SAME_PREFIX_MESSAGE);
    // The test above compares only the prefix text; this one also finds the same file reached by
    // another path. Both come before anything is opened for writing.
    refuse_overwriting_inputs(bed_prefix, out_prefix, {extract, exclude, keep, remove});

    // The filters' own loops run on the run's thread setting; LD pruning takes
    // its team from `threads`.
    threads = std::max(threads, 1);

    const std::vector<QCPlinkBimRecord> bim = read_qc_bim_records(bed_prefix);
    const std::vector<QCPlinkFamRecord> fam = read_qc_fam_records(bed_prefix);
    if (bim.empty() || fam.empty()) throw std::runtime_error("Empty .fam or .bim file for PLINK QC");
    // The record counts of the text files go in here because the .bed itself stores neither the
    // number of samples nor the number of variants.
    const QCBedData bed = load_qc_bed_data(bed_prefix, fam.size(), bim.size());

    std::vector<std::int32_t> samples = qc_make_index_sequence(static_cast<std::int64_t>(fam.size()));
    std::vector<std::int32_t> snps = qc_make_index_sequence(static_cast<std::int64_t>(bim.size()));

    logger << "\n=== Genotype QC / PLINK BED filter ===\n";
    logger << "Input prefix:  " << bed_prefix << "\n";
    logger << "Output prefix: " << out_prefix << "\n";
    logger << "Original samples: " << fam.size() << "\n";
    logger << "Original SNPs:    " << bim.size() << "\n";
    logger << "Threads: " << threads << "\n";

    // Shared by --keep and --remove, which differ only in `keep_listed`. Narrows `samples` in
    // place, so a second list acts on what the first one left.
    auto sample_list_step = [&](const std::string& path, bool keep_listed, const char* option) {
        if (path.empty()) return;
        const QCIdSet listed = read_qc_id_set(path);
        log_list_matches(path, listed, fam, &QCPlinkFamRecord::iid, option, bed_prefix + ".fam", logger);
        samples = qc_filter_sample_indices(samples, fam, listed, keep_listed);
        if (samples.empty()) throw std::runtime_error(std::string("All samples removed by ") + option + " filter");
        logger << option << ": " << samples.size() << " samples retained\n";
    };
    auto variant_list_step = [&](const std::string& path, bool keep_listed, const char* option) {
        if (path.empty()) return;
        const QCIdSet listed = read_qc_id_set(path);
        log_list_matches(path, listed, bim, &QCPlinkBimRecord::snp, option, bed_prefix + ".bim", logger);
        snps = qc_filter_snp_indices(snps, bim, listed, keep_listed);
        if (snps.empty()) throw std::runtime_error(std::string("All SNPs removed by ") + option + " filter");
        logger << option << ": " << snps.size() << " variants retained\n";
    };

    sample_list_step(keep, true, "--keep");
    sample_list_step(remove, false, "--remove");
    // Takes no variant list, so --extract and --exclude have no influence on a sample's call rate.
    if (indv_rate >= 0) samples = qc_filter_samples_by_call_rate(bed, samples, indv_rate, logger);
    variant_list_step(extract, true, "--extract");
    variant_list_step(exclude, false, "--exclude");

    // The three count filters share one count of each row over the final samples.
    std::vector<QCVariantStats> stats;
    // Counted once and then passed along while `snps` shrinks, so an entry must be looked up by
    // .bed row and not by position in `snps`. The samples must not change after this point, or the
    // counts would be stale.
    if (geno_rate >= 0 || maf >= 0 || hwe >= 0) stats = qc_variant_stats_by_row(bed, samples, snps);
    if (geno_rate >= 0) {
        logger << "--geno-rate: filtering SNPs with call rate >= " << number_text(geno_rate) << "\n";
        const double n_listed = static_cast<double>(samples.size());
        snps = qc_filter_variants(
            "--geno-rate",
            [&](const QCVariantStats& s) { return (n_listed > 0 ? s.n_nonmiss / n_listed : 0.0) >= geno_rate; },
            stats, snps, logger);
    }
    if (maf >= 0) {
        logger << "--maf: filtering SNPs with MAF >= " << number_text(maf) << "\n";
        snps = qc_filter_variants(
            "--maf", [&](const QCVariantStats& s) { return qc_maf(s) >= maf; }, stats, snps, logger);
    }
    if (hwe >= 0) {
        logger << "--hwe: filtering SNPs with HWE p-value >= " << number_text(hwe) << "\n";
        snps = qc_filter_variants(
            "--hwe", [&](const QCVariantStats& s) {
                return detail::qc_hwe_exact_p_bounded(s.n_hom0, s.n_het, s.n_hom2, hwe) >= hwe;
            },
            stats, snps, logger);
    }
    // Pruning comes last, so variants that failed an earlier filter cannot displace ones that
    // passed.
    if (prune.mode != LD_PRUNE_NONE) snps = qc_ld_prune_global(bed, bim, samples, snps, prune, threads, logger);

    logger << "Final samples: " << samples.size() << "\n";
    logger << "Final SNPs:    " << snps.size() << "\n";

    // The three files appear together or not at all: a failed or killed run leaves
    // no .bed beside a .fam of another size, and an older set stays as it was.
    OutputSet files;
    // The explicit reference return type is required: a deduced one would try to copy the stream,
    // which cannot be copied.
    const auto open_output = [&](const std::string& path) -> std::ofstream& {
        return files.open(path, std::ios::binary, "Cannot write " + path);
    };
    write_lines(open_output(out_prefix + ".fam"), fam, samples);
    write_lines(open_output(out_prefix + ".bim"), bim, snps);
    write_qc_bed_subset(open_output(out_prefix + ".bed"), out_prefix + ".bed", bed, samples, snps);
    // Must follow all three writes, since a throw in any of them then skips it.
    files.commit();

    logger << "Output files:\n";
    logger << "  " << out_prefix << ".bed\n";
    logger << "  " << out_prefix << ".bim\n";
    logger << "  " << out_prefix << ".fam\n";
}

}  // namespace quennix
