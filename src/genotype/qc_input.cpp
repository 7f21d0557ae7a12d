#include "genotype/qc_input.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "genotype/detail/huge_pages.h"
#include "genotype/plink_text.h"

namespace quennix {

namespace {

// Reads the first `size` bytes of the open file `in` (at path) into data. A large
// file is read by several threads, each through a stream of its own over separate
// stretches, so the copies and the faults of the fresh buffer are shared out.
bool read_file_start(std::ifstream& in, const std::string& path, std::uint8_t* data, std::uint64_t size) {
    constexpr std::uint64_t CHUNK = std::uint64_t(8) << 20;
    const std::int64_t chunks = static_cast<std::int64_t>((size + CHUNK - 1) / CHUNK);
    const int threads = static_cast<int>(std::min<std::int64_t>(omp_get_max_threads(), chunks));
    if (threads <= 1 || chunks < 4) {
        in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
        return static_cast<std::uint64_t>(in.gcount()) == size;
    }
    std::atomic<bool> ok{true};
#pragma omp parallel num_threads(threads)
    {
        std::ifstream part(path, std::ios::binary);
        if (!part) ok = false;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t c = 0; c < chunks; ++c) {
            if (!ok) continue;
            const std::uint64_t begin = static_cast<std::uint64_t>(c) * CHUNK;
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

}  // namespace

std::vector<QCPlinkBimRecord> read_qc_bim_records(const std::string& prefix) {
    const std::string path = prefix + ".bim";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("File not found: " + path);
    std::vector<QCPlinkBimRecord> records;
    read_plink_text_records(in, path, 4, [&](const std::vector<std::string>& fields, const std::string& line) {
        const std::string& pos = fields[3];
        errno = 0;
        char* end = nullptr;
        const long long bp = std::strtoll(pos.c_str(), &end, 10);
        if (end == pos.c_str() || errno == ERANGE)
            throw std::runtime_error("Invalid BIM position for SNP " + fields[1] + ": " + pos);
        records.push_back(QCPlinkBimRecord{line, fields[0], fields[1], static_cast<std::int64_t>(bp)});
        check_record_count(path, records.size());
    });
    return records;
}

std::vector<QCPlinkFamRecord> read_qc_fam_records(const std::string& prefix) {
    const std::string path = prefix + ".fam";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("File not found: " + path);
    std::vector<QCPlinkFamRecord> records;
    read_plink_text_records(in, path, 2, [&](const std::vector<std::string>& fields, const std::string& line) {
        records.push_back(QCPlinkFamRecord{line, fields[1]});
        check_record_count(path, records.size());
    });
    return records;
}

QCBedData load_qc_bed_data(const std::string& prefix, std::uint64_t n_samples, std::uint64_t n_snps) {
    const std::string path = prefix + ".bed";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open BED file: " + path);

    QCBedData bed;
    bed.n_samples = n_samples;
    bed.n_snps = n_snps;
    bed.bytes_per_snp = (n_samples + 3) / 4;
    std::uint64_t body = 0, expected = 0;
    if (__builtin_mul_overflow(n_snps, bed.bytes_per_snp, &body) || __builtin_add_overflow(body, 3u, &expected))
        throw std::runtime_error("BED file is shorter than expected from .bim/.fam");

    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0 || static_cast<std::uint64_t>(length) < expected)
        throw std::runtime_error("BED file is shorter than expected from .bim/.fam");
    in.seekg(0, std::ios::beg);
    // Bytes past the expected size are never used, so they are not read either.
    bed.raw.resize(static_cast<std::size_t>(expected));
    detail::advise_huge_pages_for(bed.raw.data(), bed.raw.size());
    if (!read_file_start(in, path, bed.raw.data(), expected)) throw std::runtime_error("Error reading " + path);
    if (bed.raw[0] != 0x6C || bed.raw[1] != 0x1B || bed.raw[2] != 0x01)
        throw std::runtime_error("Invalid BED header: expected SNP-major PLINK BED");
    return bed;
}

QCIdSet read_qc_id_set(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot open ID list: " + path);
    QCIdSet ids;
    read_plink_text_records(in, path, 1,
                            [&](const std::vector<std::string>& fields, const std::string&) { ids.insert(fields[0]); });
    return ids;
}

std::vector<std::int32_t> qc_filter_sample_indices(const std::vector<std::int32_t>& positions,
                                                   const std::vector<QCPlinkFamRecord>& fam_records,
                                                   const QCIdSet& ids, bool keep) {
    std::vector<std::int32_t> out;
    out.reserve(positions.size());
    for (std::int32_t p : positions)
        if ((ids.count(fam_records[static_cast<std::size_t>(p)].iid) > 0) == keep) out.push_back(p);
    return out;
}

std::vector<std::int32_t> qc_filter_snp_indices(const std::vector<std::int32_t>& positions,
                                                const std::vector<QCPlinkBimRecord>& bim_records,
                                                const QCIdSet& ids, bool keep) {
    std::vector<std::int32_t> out;
    out.reserve(positions.size());
    for (std::int32_t p : positions)
        if ((ids.count(bim_records[static_cast<std::size_t>(p)].snp) > 0) == keep) out.push_back(p);
    return out;
}

std::vector<std::int32_t> qc_make_index_sequence(std::int64_t n) {
    std::vector<std::int32_t> seq(n > 0 ? static_cast<std::size_t>(n) : 0);
    for (std::size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<std::int32_t>(i);
    return seq;
}

}  // namespace quennix
