#include "genotype/kinship_read.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "core/errors.h"
#include "core/input_file.h"
#include "core/text_fields.h"
#include "genotype/detail/huge_pages.h"
#include "core/id_positions.h"
#include "genotype/detail/kinship_text_read.h"
#include "genotype/detail/lower_tiles.h"

namespace quennix {

namespace {

using Index = Eigen::Index;
template <typename Scalar>
using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;

// Floats read from the .bin file at once (16 MiB): the only memory besides the result.
constexpr std::size_t kChunkFloats = std::size_t(4) << 20;
// Below this many values a loop runs on the calling thread: waking the team costs more.
constexpr std::size_t kParallelMin = std::size_t(1) << 16;

// ---- Which file a path names -------------------------------------------------------

enum class KinshipForm { Text, BinaryNamed, BinaryBase, TextFallback };

struct KinshipRoute {
    KinshipForm form;
    std::string base;  // the pair's base name for the binary forms
};

bool has_extension(const std::string& path, const char* ext) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t len = std::strlen(ext);
    return path.size() - name_start >= len && path.compare(path.size() - len, len, ext) == 0;
}

bool can_open(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    refuse_special_file(path);  // a FIFO would block the probe for ever
    std::ifstream in(path, std::ios::binary);
    return in.is_open();
}

bool pair_exists(const std::string& base) { return can_open(base + ".bin") && can_open(base + ".id"); }

// A pair whose .id opens but whose .bin exists and does not (a directory, no read
// permission) is that pair, unreadable: not a missing ID file, nor a text matrix.
void refuse_unreadable_binary(const std::string& base) {
    std::error_code ec;
    const std::string bin = base + ".bin";
    if (std::filesystem::exists(bin, ec) && !can_open(bin) && can_open(base + ".id"))
        throw FatalInputError("Cannot open binary file: " + bin);
}

// The one rule every reader follows: the file name's own extension first, then the
// pair base.bin/base.id, then text.
KinshipRoute route_of(const std::string& path) {
    if (has_extension(path, ".txt")) return {KinshipForm::Text, path};
    if (has_extension(path, ".bin")) {
        refuse_unreadable_binary(path.substr(0, path.size() - 4));
        return {KinshipForm::BinaryNamed, path.substr(0, path.size() - 4)};
    }
    refuse_unreadable_binary(path);
    if (pair_exists(path)) return {KinshipForm::BinaryBase, path};
    return {KinshipForm::TextFallback, path};
}

// ---- Binary pair ---------------------------------------------------------------------

inline std::int64_t packed_index(std::int64_t i, std::int64_t j) { return i * (i + 1) / 2 + j; }

// Copies (and widens) n floats; returns false when any of them is NaN or infinite.
// The test looks at the exponent bits with integer operations, so the loop vectorises.
template <typename Scalar>
bool copy_finite(const float* src, Scalar* dst, std::size_t n) {
    std::uint32_t non_finite = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, &src[k], sizeof bits);
        non_finite |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
        dst[k] = static_cast<Scalar>(src[k]);
    }
    return non_finite == 0;
}

class BinaryKinshipFile {
public:
    BinaryKinshipFile(const std::string& base, std::vector<std::string> file_ids)
        : path_(base + ".bin"), id_path_(base + ".id"), ids_(std::move(file_ids)),
          n_(static_cast<std::int64_t>(ids_.size())) {
        refuse_special_file(path_);
        in_.open(path_, std::ios::binary);
        if (!in_.is_open()) throw std::runtime_error("Cannot open binary file: " + path_);
        // The size must match the .id file exactly before anything is allocated: a
        // longer file belongs to another .id file just as a shorter one does.
        in_.seekg(0, std::ios::end);
        const std::streamoff size = in_.tellg();
        in_.seekg(0, std::ios::beg);
        const std::int64_t max_n = std::int64_t(1) << 30;  // beyond this no file can match (and no overflow)
        if (n_ > max_n || size < 0 || static_cast<std::int64_t>(size) != packed_index(n_, 0) * 4) {
            const std::string expected = n_ > max_n ? "more than any file holds"
                                                    : std::to_string(packed_index(n_, 0) * 4) + " bytes";
            throw FatalInputError("Binary file size mismatch! (" + path_ + " holds " +
                                  std::to_string(static_cast<std::int64_t>(size)) + " bytes; the " +
                                  std::to_string(n_) + " IDs of " + id_path_ + " need " + expected + ")");
        }
    }

    std::int64_t n() const { return n_; }
    const std::vector<std::string>& ids() const { return ids_; }

    // Reads `count` floats at packed element `first` into `dst`.
    void read(std::int64_t first, std::size_t count, float* dst) {
        const std::streamoff offset = static_cast<std::streamoff>(first) * 4;
        if (offset != position_) in_.seekg(offset);
        const std::streamsize bytes = static_cast<std::streamsize>(count * sizeof(float));
        in_.read(reinterpret_cast<char*>(dst), bytes);
        if (in_.gcount() != bytes)
            throw FatalInputError("Binary file size mismatch! (" + path_ + " ends before byte " +
                                  std::to_string(static_cast<std::int64_t>(offset + bytes)) + ")");
        position_ = offset + bytes;
    }

    [[noreturn]] void fail_non_finite(std::int64_t i, std::int64_t j) const {
        throw std::runtime_error("Kinship value of " + ids_[static_cast<std::size_t>(i)] + " and " +
                                 ids_[static_cast<std::size_t>(j)] + " in " + path_ + " is not a finite number");
    }

    // Throws for the first non-finite value of `count` floats at packed element `first`.
    [[noreturn]] void locate_non_finite(std::int64_t first, const float* values, std::size_t count) const {
        for (std::size_t k = 0; k < count; ++k) {
            float copy;
            if (!copy_finite(&values[k], &copy, 1)) {
                const std::int64_t e = first + static_cast<std::int64_t>(k);
                std::int64_t i = 0;
                while (packed_index(i + 1, 0) <= e) ++i;
                fail_non_finite(i, e - packed_index(i, 0));
            }
        }
        throw std::logic_error("non-finite value not found");
    }

private:
    std::string path_, id_path_;
    std::vector<std::string> ids_;
    std::int64_t n_;
    std::ifstream in_;
    std::streamoff position_ = 0;
};

template <typename Scalar>
Matrix<Scalar> allocate(Index m, const std::string& what) {
    try {
        Matrix<Scalar> K(m, m);
        // A matrix of gigabytes faulted in on 4 KiB pages costs more than reading the file.
        detail::advise_huge_pages_for(K.data(), static_cast<std::size_t>(K.size()) * sizeof(Scalar), std::size_t(64) << 20);
        return K;
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Not enough memory for the " + std::to_string(m) + " x " + std::to_string(m) +
                                 " kinship matrix of " + what);
    }
}

// Whole file: packed row i is column i's upper part K(0..i, i), so each chunk is
// copied column-contiguously; the lower triangle is mirrored afterwards in tiles.
template <typename Scalar>
Matrix<Scalar> fill_full(BinaryKinshipFile& file, const std::string& bin_path) {
    const std::int64_t n = file.n();
    Matrix<Scalar> K = allocate<Scalar>(n, bin_path);
    const std::int64_t total = packed_index(n, 0);
    std::vector<float> chunk(static_cast<std::size_t>(std::min<std::int64_t>(total, kChunkFloats)));

    struct Segment {
        std::int64_t row, col;   // first element K(col, row) of the upper part of column `row`
        std::size_t offset, len; // within the chunk
    };
    std::vector<Segment> segments;
    std::int64_t row = 0, col = 0;
    for (std::int64_t first = 0; first < total;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::int64_t>(total - first, kChunkFloats));
        file.read(first, count, chunk.data());
        segments.clear();
        for (std::size_t offset = 0; offset < count;) {
            const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(
                row + 1 - col, static_cast<std::int64_t>(count - offset)));
            segments.push_back({row, col, offset, len});
            offset += len;
            col += static_cast<std::int64_t>(len);
            if (col == row + 1) ++row, col = 0;
        }
        bool finite = true;
        const std::int64_t n_segments = static_cast<std::int64_t>(segments.size());
#pragma omp parallel for schedule(static) reduction(&& : finite) if (count >= kParallelMin)
        for (std::int64_t s = 0; s < n_segments; ++s) {
            const Segment& seg = segments[static_cast<std::size_t>(s)];
            finite = copy_finite(chunk.data() + seg.offset, &K(seg.col, seg.row), seg.len) && finite;
        }
        if (!finite) file.locate_non_finite(first, chunk.data(), count);
        first += static_cast<std::int64_t>(count);
    }

    detail::sum_over_lower_tiles(n, [&K](Index i0, Index i1, Index j0, Index j1) {
        for (Index j = j0; j < j1; ++j)
            for (Index i = std::max(i0, j + 1); i < i1; ++i) K(i, j) = K(j, i);
        return 0.0;
    });
    return K;
}

// Requested IDs at file positions pos[0..m): K(a,b) = packed(max(pos_a,pos_b), min(...)).
// Only the file rows of requested IDs are read, in file order, a batch at a time.
// For result column a (file row P = pos_a), every entry with pos_b <= P comes from
// that row; the others are mirrored from their own columns at the end.
template <typename Scalar>
Matrix<Scalar> fill_subset(BinaryKinshipFile& file, const std::vector<std::int64_t>& pos,
                           const std::string& bin_path) {
    const Index m = static_cast<Index>(pos.size());
    Matrix<Scalar> K = allocate<Scalar>(m, bin_path);
    if (m == 0) return K;

    std::vector<Index> order(static_cast<std::size_t>(m));
    for (Index a = 0; a < m; ++a) order[static_cast<std::size_t>(a)] = a;
    std::stable_sort(order.begin(), order.end(), [&pos](Index x, Index y) {
        return pos[static_cast<std::size_t>(x)] < pos[static_cast<std::size_t>(y)];
    });

    std::vector<float> batch;
    std::vector<std::size_t> row_offset(static_cast<std::size_t>(m));  // per entry of `order`
    for (std::size_t s = 0; s < order.size();) {
        // Rows of this batch: at least one, at most about one chunk of floats.
        std::size_t e = s, floats = 0;
        std::int64_t last_row = -1;
        while (e < order.size()) {
            const std::int64_t P = pos[static_cast<std::size_t>(order[e])];
            if (P != last_row) {
                const std::size_t len = static_cast<std::size_t>(P) + 1;
                if (floats > 0 && floats + len > kChunkFloats) break;
                row_offset[e] = floats;
                floats += len;
                last_row = P;
            } else {
                row_offset[e] = row_offset[e - 1];
            }
            ++e;
        }
        batch.resize(floats);
        // Runs of consecutive file rows are contiguous in the file: one read each.
        for (std::size_t k = s; k < e;) {
            std::size_t run_end = k + 1;
            std::int64_t run_last = pos[static_cast<std::size_t>(order[k])];
            while (run_end < e) {
                const std::int64_t P = pos[static_cast<std::size_t>(order[run_end])];
                if (P != run_last && P != run_last + 1) break;
                run_last = P;
                ++run_end;
            }
            const std::int64_t run_first = pos[static_cast<std::size_t>(order[k])];
            const std::size_t count = static_cast<std::size_t>(packed_index(run_last + 1, 0) - packed_index(run_first, 0));
            file.read(packed_index(run_first, 0), count, batch.data() + row_offset[k]);
            k = run_end;
        }

        bool finite = true;
        const std::int64_t batch_end = static_cast<std::int64_t>(e);
#pragma omp parallel for schedule(dynamic, 1) reduction(&& : finite) if ((e - s) * static_cast<std::size_t>(m) >= kParallelMin)
        for (std::int64_t k = static_cast<std::int64_t>(s); k < batch_end; ++k) {
            const Index a = order[static_cast<std::size_t>(k)];
            const std::int64_t P = pos[static_cast<std::size_t>(a)];
            const float* row = batch.data() + row_offset[static_cast<std::size_t>(k)];
            Scalar* column = &K(0, a);
            bool column_finite = true;
            for (Index b = 0; b < m; ++b) {
                // Entries with pos_b > P are placeholders (K(a,a)), replaced below.
                const std::int64_t q = std::min(pos[static_cast<std::size_t>(b)], P);
                column_finite = copy_finite(&row[q], &column[b], 1) && column_finite;
            }
            finite = column_finite && finite;
        }
        if (!finite) {
            for (std::size_t k = s; k < e; ++k) {
                const std::int64_t P = pos[static_cast<std::size_t>(order[k])];
                for (Index b = 0; b < m; ++b) {
                    const std::int64_t q = pos[static_cast<std::size_t>(b)];
                    float v;
                    if (q <= P && !copy_finite(&batch[row_offset[k] + static_cast<std::size_t>(q)], &v, 1))
                        file.fail_non_finite(P, q);
                }
            }
        }
        s = e;
    }

    // K(b,a) with pos_b > pos_a is K(a,b), which column b holds. A tile pass over the
    // whole matrix, since the condition follows file positions, not result order.
    const Index tiles = (m + detail::kLowerTile - 1) / detail::kLowerTile;
#pragma omp parallel for schedule(dynamic, 1) if (tiles > 2)
    for (Index at = 0; at < tiles; ++at) {
        const Index a0 = at * detail::kLowerTile, a1 = std::min(m, a0 + detail::kLowerTile);
        for (Index b0 = 0; b0 < m; b0 += detail::kLowerTile) {
            const Index b1 = std::min(m, b0 + detail::kLowerTile);
            for (Index a = a0; a < a1; ++a) {
                const std::int64_t pa = pos[static_cast<std::size_t>(a)];
                for (Index b = b0; b < b1; ++b)
                    if (pos[static_cast<std::size_t>(b)] > pa) K(b, a) = K(a, b);
            }
        }
    }
    return K;
}

template <typename Scalar>
std::pair<Matrix<Scalar>, std::vector<std::string>> read_binary_kinship(const std::string& base,
                                                                        const std::vector<std::string>& requested) {
    BinaryKinshipFile file(base, read_id_file_or_throw(base + ".id"));
    const std::string bin_path = base + ".bin";
    if (requested.empty()) {
        Matrix<Scalar> K = fill_full<Scalar>(file, bin_path);
        return {std::move(K), file.ids()};
    }

    // The ID file has no repeated ID (refused on reading).
    const IdPositions position = last_id_positions(file.ids());
    std::vector<std::int64_t> pos;
    std::vector<std::string> found;
    pos.reserve(requested.size());
    found.reserve(requested.size());
    for (const auto& id : requested) {
        const auto it = position.find(id);
        if (it == position.end()) continue;
        pos.push_back(it->second);
        found.push_back(id);
    }
    Matrix<Scalar> K = fill_subset<Scalar>(file, pos, bin_path);
    return {std::move(K), std::move(found)};
}

}  // namespace

bool resolve_binary_kinship_base(const std::string& path, std::string& base) {
    const KinshipRoute route = route_of(path);
    base = route.base;
    switch (route.form) {
        case KinshipForm::BinaryNamed: return pair_exists(route.base);
        case KinshipForm::BinaryBase: return true;
        default: return false;
    }
}

std::vector<std::string> read_id_file_or_throw(const std::string& path) {
    refuse_special_file(path);
    std::ifstream in(path);
    if (!in.is_open()) throw std::runtime_error("Cannot open ID file: " + path);
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) {
        if (ids.empty()) strip_utf8_bom(line);
        line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
        if (!line.empty()) ids.push_back(std::move(line));
    }
    if (ids.empty()) throw std::runtime_error("No IDs found in: " + path);
    refuse_repeated_ids(ids, path);
    return ids;
}

std::vector<std::string> read_kinship_ids_auto(std::ostream& notes, const std::string& path) {
    std::string base;
    if (resolve_binary_kinship_base(path, base)) {
        notes << "📖 Reading kinship IDs from binary prefix: " << base << std::endl;
        return read_id_file_or_throw(base + ".id");
    }
    return detail::read_text_kinship_ids(path);
}

KinshipWithIds read_kinship_auto(std::ostream& notes, const std::string& path, const std::vector<std::string>& ids,
                                 bool verbose) {
    const KinshipRoute route = route_of(path);
    switch (route.form) {
        case KinshipForm::Text:
            if (verbose) notes << "📖 Detected text kinship format: " << path << std::endl;
            return detail::read_text_kinship(notes, path, ids);
        case KinshipForm::BinaryNamed:
            if (verbose) notes << "📖 Detected binary kinship format: " << route.base << std::endl;
            return read_binary_kinship<double>(route.base, ids);
        case KinshipForm::BinaryBase:
            if (verbose) notes << "📖 Auto-detected binary kinship format: " << path << std::endl;
            return read_binary_kinship<double>(route.base, ids);
        case KinshipForm::TextFallback:
        default:
            if (verbose)
                notes << "📖 Binary kinship not exist, try to find text kinship format: " << path << ".kinship.txt"
                      << std::endl;
            return detail::read_text_kinship(notes, path, ids);
    }
}

KinshipWithIdsF read_kinship_auto_float(std::ostream& notes, const std::string& path,
                                        const std::vector<std::string>& ids) {
    std::string base;
    if (resolve_binary_kinship_base(path, base)) {
        notes << "📖 Auto-detected binary kinship format: " << base << " [float32 read]\n";
        return read_binary_kinship<float>(base, ids);
    }
    notes << "📖 Float32 direct read is available for binary GRM only; "
          << "loading text kinship then casting to float32: " << path << std::endl;
    KinshipWithIds text = read_kinship_auto(notes, path, ids, true);
    return {text.first.cast<float>(), std::move(text.second)};
}

}  // namespace quennix
