#pragma once
// The PLINK file set as every mode reads it (QC, kinship, single-step), by one set
// of strict rules, plus the QC's in-memory .bed image, the ID lists of
// --keep/--remove/--extract/--exclude and the position filters that apply them.
// Text lines are kept as read so the QC writes them back unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quennix {

namespace detail {
// Leaves bytes uninitialised on resize: the .bed image is read straight over them.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
}  // namespace detail

struct QCPlinkBimRecord {
    std::string line;   // the whole line, without its line end
    std::string chrom;  // field 1
    std::string snp;    // field 2, the variant ID
    std::int64_t bp;    // field 4, base-pair position
};

struct QCPlinkFamRecord {
    std::string line;  // the whole line, without its line end
    std::string iid;   // field 2, the individual ID
};

// The .bed file image (SNP-major). Row v holds bytes_per_snp bytes from
// raw[geno + v * bytes_per_snp].
struct QCBedData {
    std::uint64_t n_samples = 0;
    std::uint64_t n_snps = 0;
    std::uint64_t bytes_per_snp = 0;
    std::vector<std::uint8_t, detail::UninitAllocator<std::uint8_t>> raw;
    std::size_t geno = 3;

    const std::uint8_t* row(std::int64_t snp) const {
        return raw.data() + geno + static_cast<std::size_t>(snp) * bytes_per_snp;
    }
};

using QCIdSet = std::unordered_set<std::string>;

// Readers of prefix.bim and prefix.fam. Each must be a regular file; a blank line
// yields no record; a line without exactly six fields is an error naming the file
// and line (skipping it would shift every later sample or variant onto another's
// genotypes); a position must be a whole non-negative number; a sample ID (second
// .fam field) must appear once, or the ID list of a kernel could not tell two
// animals apart.
std::vector<QCPlinkBimRecord> read_qc_bim_records(const std::string& prefix);
std::vector<QCPlinkFamRecord> read_qc_fam_records(const std::string& prefix);
// Checks the .bed file at `path` before anything is read from it: a regular file
// that opens, SNP-major magic bytes and a size of exactly 3 + n_snps * ceil(n/4)
// bytes (a longer or shorter file does not belong to the .bim/.fam). Returns the size.
std::uint64_t check_plink_bed_file(const std::string& path, std::uint64_t n_samples, std::uint64_t n_snps);
// Reads the checked .bed file into memory.
QCBedData load_qc_bed_data(const std::string& prefix, std::uint64_t n_samples, std::uint64_t n_snps);
// First white-space-separated field of each line.
QCIdSet read_qc_id_set(const std::string& path);

// Positions are ascending indices into the record vectors.
std::vector<std::int32_t> qc_filter_sample_indices(const std::vector<std::int32_t>& positions,
                                                   const std::vector<QCPlinkFamRecord>& fam_records,
                                                   const QCIdSet& ids, bool keep);
std::vector<std::int32_t> qc_filter_snp_indices(const std::vector<std::int32_t>& positions,
                                                const std::vector<QCPlinkBimRecord>& bim_records,
                                                const QCIdSet& ids, bool keep);
std::vector<std::int32_t> qc_make_index_sequence(std::int64_t n);

}  // namespace quennix
