/*
 * Loads a PLINK file set and ID lists into memory and narrows position lists by ID. The .bim and
 * .fam records are read first, because their numbers fix the size that the .bed file must have. A
 * record's 0-based place in its file is its identity from then on: it indexes the record vector as
 * well as the .bed row or sample slot, so the records must not be reordered. Unreadable or
 * inconsistent input ends in a runtime error that names the file.
 */
#include "genotype/qc_input.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/input_file.h"
#include "core/text_fields.h"
#include "genotype/detail/huge_pages.h"
#include "genotype/plink_text.h"

namespace quennix {

namespace {

// Reads the first `size` bytes of the open file `in` (at path) into data. A large
// file is read by several threads, each through a stream of its own over separate
// stretches, so the copies and the faults of the fresh buffer are shared out.
bool read_file_start(std::ifstream& in, const std::string& path, std::uint8_t* data, std::uint64_t size) {
    constexpr std::uint64_t CHUNK = std::uint64_t(8) << 20;
    // Rounds up, so a 20 MiB file makes 3 chunks of 8 MiB and is read serially, while 32 MiB makes
    // 4 and can be split among threads.
    const std::int64_t chunks = static_cast<std::int64_t>((size + CHUNK - 1) / CHUNK);
    const int threads = static_cast<int>(std::min<std::int64_t>(omp_get_max_threads(), chunks));
    if (threads <= 1 || chunks < 4) {
        in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
        return static_cast<std::uint64_t>(in.gcount()) == size;
    }
    std::atomic<bool> ok{true};
#pragma omp parallel num_threads(threads)
    {
        // Every thread opens the file itself because a stream has a single read position, which
        // seeks from several threads would disturb.
        std::ifstream part(path, std::ios::binary);
        if (!part) ok = false;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t c = 0; c < chunks; ++c) {
            // An OpenMP loop cannot be left with break, so after a failure the remaining chunks
            // are passed over.
            if (!ok) continue;
            const std::uint64_t begin = static_cast<std::uint64_t>(c) * CHUNK;
            // The last chunk may be shorter: with 33 MiB the fifth one starts at 32 MiB and covers
            // 1 MiB.
            const std::uint64_t length = std::min(CHUNK, size - begin);
            part.seekg(static_cast<std::streamoff>(begin));
            part.read(reinterpret_cast<char*>(data + begin), static_cast<std::streamsize>(length));
            if (!part || static_cast<std::uint64_t>(part.gcount()) != length) ok = false;
        }
    }
    return ok;
}

// Positions are 32-bit; a list longer than that cannot be addressed.
void check_record_count(const std::string& path, std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Too many lines in " + path);
}

// A base-pair position: the whole field a number from 0 to 2^63 - 1 ("12abc",
// "1.5e6" or "-3" would otherwise be read as another position).
bool parse_position(const std::string& text, std::int64_t& bp) {
    // from_chars would accept a leading minus, so the first character must be a digit. The cast
    // matters because isdigit is undefined for negative char values.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bp);
    // A value beyond the 64-bit range shows up in ec, trailing characters in end.
    return ec == std::errc() && end == text.data() + text.size();
}

std::ifstream open_plink_text(const std::string& path) {
    refuse_special_file(path);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("File not found: " + path);
    return in;
}

}  // namespace

std::vector<QCPlinkBimRecord> read_qc_bim_records(const std::string& prefix) {
    const std::string path = prefix + ".bim";
    std::ifstream in = open_plink_text(path);
    std::vector<QCPlinkBimRecord> records;
    read_plink_text_records(
        in, path, PLINK_FIELDS,
        [&](const std::vector<std::string>& fields, const std::string& line) {
            std::int64_t bp = 0;
            if (!parse_position(fields[3], bp))
                throw std::runtime_error("Invalid BIM position for SNP " + fields[1] + ": " + fields[3]);
            // Keeps the whole line beside the parsed fields. Repeated variant IDs are accepted
            // here, unlike sample IDs in the .fam reader.
            records.push_back(QCPlinkBimRecord{line, fields[0], fields[1], bp});
            check_record_count(path, records.size());
        },
        PLINK_FIELDS);
    return records;
}

std::vector<QCPlinkFamRecord> read_qc_fam_records(const std::string& prefix) {
    const std::string path = prefix + ".fam";
    std::ifstream in = open_plink_text(path);
    std::vector<QCPlinkFamRecord> records;
    std::unordered_map<std::string, std::size_t> record_of;
    read_plink_text_records(
        in, path, PLINK_FIELDS,
        [&](const std::vector<std::string>& fields, const std::string& line) {
            // Maps each ID to its 1-based record number, so that a repeat can name both places,
            // such as records 3 and 7. Only the second field is compared: the same ID under two
            // different first fields is still a duplicate.
            const auto [seen, fresh] = record_of.emplace(fields[1], records.size() + 1);
            if (!fresh) {
                throw std::runtime_error("Duplicate sample ID " + fields[1] + " in " + path + " (records " +
                                         std::to_string(seen->second) + " and " +
                                         std::to_string(records.size() + 1) + ")");
            }
            records.push_back(QCPlinkFamRecord{line, fields[1]});
            check_record_count(path, records.size());
        },
        PLINK_FIELDS);
    return records;
}

// Accepts only a file with the SNP-major header and exactly the size that the counts imply, and
// returns that size with the header included. For 10 samples and 100 variants a row takes 3 bytes
// and the file must have 303.
std::uint64_t check_plink_bed_file(const std::string& path, std::uint64_t n_samples, std::uint64_t n_snps) {
    refuse_special_file(path);
    // Opened at the end so that tellg gives the size; the seek back is needed before the header is
    // read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) throw std::runtime_error("Cannot open BED file: " + path);
    const std::streamoff end = in.tellg();
    if (end < 0) throw std::runtime_error("Cannot read BED file: " + path);
    const auto size = static_cast<std::uint64_t>(end);
    in.seekg(0);
    unsigned char magic[3] = {0, 0, 0};
    in.read(reinterpret_cast<char*>(magic), 3);
    if (in.gcount() != 3 || magic[0] != 0x6C || magic[1] != 0x1B || magic[2] != 0x01)
        throw std::runtime_error("Invalid BED header in " + path + ": expected SNP-major PLINK BED");
    const std::uint64_t row_bytes = (n_samples + 3) / 4;
    std::uint64_t body = 0, expected = 0;
    // Huge counts could wrap around to a size that happens to match, so an overflow in either step
    // is treated as a mismatch.
    if (__builtin_mul_overflow(n_snps, row_bytes, &body) || __builtin_add_overflow(body, 3u, &expected) ||
        size != expected) {
        throw std::runtime_error("BED file size does not match the .bim/.fam files: " + path + " has " +
                                 std::to_string(size) + " bytes, expected 3 + " + std::to_string(n_snps) +
                                 " variants x " + std::to_string(row_bytes) + " bytes");
    }
    return size;
}

QCBedData load_qc_bed_data(const std::string& prefix, std::uint64_t n_samples, std::uint64_t n_snps) {
    const std::string path = prefix + ".bed";
    const std::uint64_t size = check_plink_bed_file(path, n_samples, n_snps);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open BED file: " + path);

    QCBedData bed;
    bed.n_samples = n_samples;
    bed.n_snps = n_snps;
    // Four samples share a byte, and each row starts on a new one: 10 samples take 3 bytes, with
    // two slots unused.
    bed.bytes_per_snp = (n_samples + 3) / 4;
    // The buffer holds the complete file, so raw begins with the three header bytes and not with
    // the first row.
    bed.raw.resize(static_cast<std::size_t>(size));
    // Comes before the read, so the advice is in place when the data are copied in.
    detail::advise_huge_pages_for(bed.raw.data(), bed.raw.size());
    if (!read_file_start(in, path, bed.raw.data(), size)) throw std::runtime_error("Error reading " + path);
    return bed;
}

QCIdSet read_qc_id_set(const std::string& path) {
    refuse_special_file(path);
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot open ID list: " + path);
    QCIdSet ids;
    // Only the first field of a record is used as the ID; further fields are ignored.
    read_plink_text_records(in, path, 1,
                            [&](const std::vector<std::string>& fields, const std::string&) { ids.insert(fields[0]); });
    return ids;
}

// Keeps positions whose membership in ids equals keep. If only record 2 is listed, positions 0, 2,
// 5 become 2 with keep true and 0, 5 with keep false. An empty set therefore removes everything or
// nothing, and IDs without a matching record have no effect.
std::vector<std::int32_t> qc_filter_sample_indices(const std::vector<std::int32_t>& positions,
                                                   const std::vector<QCPlinkFamRecord>& fam_records,
                                                   const QCIdSet& ids, bool keep) {
    std::vector<std::int32_t> out;
    out.reserve(positions.size());
    for (std::int32_t p : positions)
        if ((ids.count(fam_records[static_cast<std::size_t>(p)].iid) > 0) == keep) out.push_back(p);
    return out;
}

// The same rule for variants. Since variant IDs may repeat, one listed ID can keep or drop several
// positions.
std::vector<std::int32_t> qc_filter_snp_indices(const std::vector<std::int32_t>& positions,
                                                const std::vector<QCPlinkBimRecord>& bim_records,
                                                const QCIdSet& ids, bool keep) {
    std::vector<std::int32_t> out;
    out.reserve(positions.size());
    for (std::int32_t p : positions)
        if ((ids.count(bim_records[static_cast<std::size_t>(p)].snp) > 0) == keep) out.push_back(p);
    return out;
}

// Builds the starting list that selects everything: n = 4 gives 0, 1, 2, 3, and zero or a negative
// n gives an empty list. n must fit the 32-bit positions, which the record readers ensure for
// their counts.
std::vector<std::int32_t> qc_make_index_sequence(std::int64_t n) {
    std::vector<std::int32_t> seq(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<std::int32_t>(i);
    return seq;
}

}  // namespace quennix
