#include "pedigree/sparse_inverse_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "core/errors.h"
#include "core/id_positions.h"
#include "core/number_text.h"
#include "core/input_file.h"
#include "core/text_fields.h"
#include "core/output_file.h"

namespace quennix {

namespace {

constexpr std::int64_t ENTRY_BYTES = 12;
// Entries packed per write of the binary file (48 MiB).
constexpr std::int64_t CHUNK_ENTRIES = std::int64_t{1} << 22;

void put_int32(char* at, std::int32_t v) { std::memcpy(at, &v, 4); }

std::int32_t get_int32(const char* at) {
    std::int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// A relationship inverse is symmetric with a positive diagonal for every ID. The
// file stores both triangles, so an entry without its mirror, an ID without a
// diagonal (an ID the matrix does not hold) or a diagonal that is not positive
// is a damaged or foreign file, refused before any model uses it.
void check_relationship_inverse(const SparseInverseD& matrix, const std::vector<std::string>& ids,
                                const std::string& bin_path, const std::string& id_path) {
    const SparseInverseD mirror = matrix.transpose();
    for (Eigen::Index c = 0; c < matrix.outerSize(); ++c) {
        bool has_diagonal = false;
        SparseInverseD::InnerIterator m(mirror, c);
        for (SparseInverseD::InnerIterator it(matrix, c); it; ++it) {
            if (it.row() == c) {
                has_diagonal = true;
                if (!(it.value() > 0.0))
                    throw FatalInputError("Sparse inverse file " + bin_path + ": the diagonal entry of ID " +
                                          ids[static_cast<std::size_t>(c)] + " is " + number_text(it.value()) +
                                          ", not positive\n");
            }
            // Both columns are sorted by row. An entry the mirror holds alone is found
        // from its own column.
            while (m && m.row() < it.row()) ++m;
            if (!m || m.row() != it.row())
                throw FatalInputError("Sparse inverse file " + bin_path + ": the entry at row " +
                                      std::to_string(it.row()) + " (ID " + ids[static_cast<std::size_t>(it.row())] +
                                      "), column " + std::to_string(c) + " (ID " + ids[static_cast<std::size_t>(c)] +
                                      ") has no mirror at row " + std::to_string(c) + ", column " +
                                      std::to_string(it.row()) + "\n");
        }
        if (!has_diagonal)
            throw FatalInputError("Sparse inverse file " + bin_path + " holds no diagonal entry for ID " +
                                  ids[static_cast<std::size_t>(c)] + " (ID " + std::to_string(c + 1) + " of " +
                                  id_path + ")\n");
    }
}

}  // namespace

void save_Ainv_bin_id(const SparseInverseF& matrix, const std::vector<std::string>& ids, const std::string& prefix,
                      std::ostream& out) {
    const std::string bin_path = prefix + ".inv.bin";
    const std::string id_path = prefix + ".inv.id";
    if (matrix.rows() != matrix.cols() || static_cast<std::size_t>(matrix.rows()) != ids.size())
        throw std::invalid_argument("Sparse inverse of " + std::to_string(matrix.rows()) + "x" +
                                    std::to_string(matrix.cols()) + " does not match its " +
                                    std::to_string(ids.size()) + " IDs; nothing written to " + bin_path);
    // Counts only the used part of each column when the matrix is not compressed.
    const std::int64_t entries = matrix.nonZeros();
    if (entries > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("Sparse inverse has " + std::to_string(entries) +
                                 " stored entries, more than " + bin_path + " can count.");
    const std::int64_t columns = matrix.outerSize();
    // Where each column's entries start in the file, counted from the first entry.
    std::vector<std::int64_t> first(static_cast<std::size_t>(columns) + 1, 0);
    for (std::int64_t c = 0; c < columns; ++c) first[c + 1] = first[c] + matrix.innerVector(c).nonZeros();
    bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite) if (entries > (1 << 20))
    for (std::int64_t c = 0; c < columns; ++c)
        for (SparseInverseF::InnerIterator it(matrix, c); it; ++it) finite = finite && std::isfinite(it.value());
    for (std::int64_t c = 0; !finite && c < columns; ++c)
        for (SparseInverseF::InnerIterator it(matrix, c); it; ++it)
            if (!std::isfinite(it.value()))
                throw std::runtime_error("Sparse inverse holds a non-finite value at row " +
                                         std::to_string(it.row()) + ", column " + std::to_string(c) +
                                         "; nothing written to " + bin_path);

    // Both files under temporary names, moved into place together once complete:
    // a failed run leaves neither, and an older pair under the prefix stays whole.
    OutputSet files;
    auto open = [&files](const std::string& path, std::ios::openmode mode) -> std::ofstream& {
        try {
            return files.open(path, mode);
        } catch (const std::runtime_error&) {
            throw std::runtime_error("Can not write: " + path);
        }
    };
    std::ofstream& id_out = open(id_path, std::ios::out);
    std::string text;
    for (const auto& id : ids) {
        text += id;
        text += '\n';
        if (text.size() >= (1u << 20)) {
            id_out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }
    id_out.write(text.data(), static_cast<std::streamsize>(text.size()));

    std::ofstream& bin_out = open(bin_path, std::ios::binary);
    char head[4];
    put_int32(head, static_cast<std::int32_t>(entries));
    bin_out.write(head, 4);
    // A run of whole columns at a time is packed by several threads, each column
    // at its own place in the buffer, and written in column order: the bytes are
    // those of a serial pass, and the buffer stays bounded (a single column may
    // exceed the bound).
    std::vector<char> buffer;
    for (std::int64_t c0 = 0; c0 < columns;) {
        std::int64_t c1 = c0 + 1;
        while (c1 < columns && first[c1 + 1] - first[c0] <= CHUNK_ENTRIES) ++c1;
        const std::int64_t chunk_entries = first[c1] - first[c0];
        buffer.resize(static_cast<std::size_t>(chunk_entries * ENTRY_BYTES));
#pragma omp parallel for schedule(dynamic, 64) if (chunk_entries > (1 << 16))
        for (std::int64_t c = c0; c < c1; ++c) {
            char* at = buffer.data() + (first[c] - first[c0]) * ENTRY_BYTES;
            // InnerIterator walks only the used part of a column, compressed or not.
            for (SparseInverseF::InnerIterator it(matrix, c); it; ++it, at += ENTRY_BYTES) {
                put_int32(at, static_cast<std::int32_t>(it.row()));
                put_int32(at + 4, static_cast<std::int32_t>(c));
                const float v = it.value();
                std::memcpy(at + 8, &v, 4);
            }
        }
        bin_out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        c0 = c1;
    }
    files.commit();
    out << "✓ Saved: " << bin_path << " + " << id_path << "\n";
}

SparseMatrixWithIDs readSparseAinvBin(const std::string& prefix, std::ostream& out) {
    const std::string bin_path = prefix + ".inv.bin";
    const std::string id_path = prefix + ".inv.id";
    SparseMatrixWithIDs result;

    refuse_special_file(id_path);
    refuse_special_file(bin_path);
    std::ifstream id_in(id_path);
    if (!id_in.is_open())
        throw FatalInputError("Cannot open " + id_path +
                              "\nMME based REML need inversed kinship bin file *.inv.id and *.inv.bin\n");
    for (std::string line; std::getline(id_in, line);) {
        if (result.ids.empty()) strip_utf8_bom(line);
        line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }),
                   line.end());
        if (!line.empty()) result.ids.push_back(line);
    }
    if (id_in.bad()) throw FatalInputError("Cannot read " + id_path + "\n");
    const auto n = static_cast<std::int64_t>(result.ids.size());
    if (n == 0) throw FatalInputError("Empty id file\n");
    if (n > std::numeric_limits<std::int32_t>::max())
        throw FatalInputError("Too many IDs in " + id_path + " for a sparse inverse\n");
    refuse_repeated_ids(result.ids, id_path);

    std::ifstream bin_in(bin_path, std::ios::binary);
    if (!bin_in.is_open()) throw FatalInputError("Cannot open " + bin_path + "\n");
    bin_in.seekg(0, std::ios::end);
    const std::int64_t file_bytes = static_cast<std::int64_t>(bin_in.tellg());
    bin_in.seekg(0, std::ios::beg);
    if (file_bytes < 0) throw FatalInputError("Cannot read " + bin_path + "\n");

    std::int64_t count = 0;  // an empty file holds no entries
    if (file_bytes > 0) {
        char head[4];
        if (file_bytes < 4 || !bin_in.read(head, 4))
            throw FatalInputError("Sparse inverse file " + bin_path + " is too short to hold its entry count\n");
        count = get_int32(head);
    }
    // The count is checked against the file's size before anything is reserved.
    if (count < 0)
        throw FatalInputError("Sparse inverse file " + bin_path + " announces a negative number of entries (" +
                              std::to_string(count) + ")\n");
    const std::int64_t held = file_bytes > 4 ? (file_bytes - 4) / ENTRY_BYTES : 0;
    if (count > held)
        throw FatalInputError("Sparse inverse file " + bin_path + " announces " + std::to_string(count) +
                              " entries but holds only " + std::to_string(held) + "\n");
    // Bytes after the announced entries belong to no entry: a count or a file that
    // was cut or joined wrongly.
    if (count > 0 && file_bytes != 4 + count * ENTRY_BYTES)
        throw FatalInputError("Sparse inverse file " + bin_path + " holds " +
                              std::to_string(file_bytes - 4 - count * ENTRY_BYTES) +
                              " bytes after its " + std::to_string(count) + " entries, from offset " +
                              std::to_string(4 + count * ENTRY_BYTES) + "\n");
    // A relationship inverse has at least its diagonal: a file without entries is
    // one whose writing never finished, not a matrix of zeros.
    if (count == 0)
        throw FatalInputError("Sparse inverse file " + bin_path + " holds no entries for the " + std::to_string(n) +
                              " IDs of " + id_path + "\n");

    using Triplet = Eigen::Triplet<double, std::int32_t>;
    std::vector<Triplet> triplets;
    triplets.reserve(static_cast<std::size_t>(count));
    std::vector<char> chunk;
    const std::int64_t per_chunk = 65536;
    for (std::int64_t k0 = 0; k0 < count; k0 += per_chunk) {
        const std::int64_t m = std::min(per_chunk, count - k0);
        chunk.resize(static_cast<std::size_t>(m * ENTRY_BYTES));
        if (!bin_in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())))
            throw FatalInputError("Cannot read " + bin_path + "\n");
        for (std::int64_t k = 0; k < m; ++k) {
            const char* at = chunk.data() + k * ENTRY_BYTES;
            const std::int32_t row = get_int32(at);
            const std::int32_t col = get_int32(at + 4);
            float value;
            std::memcpy(&value, at + 8, 4);
            if (row < 0 || row >= n || col < 0 || col >= n)
                throw FatalInputError("Sparse inverse file " + bin_path + ": entry " + std::to_string(k0 + k + 1) +
                                      " has row " + std::to_string(row) + " and column " + std::to_string(col) +
                                      ", outside the " + std::to_string(n) + " IDs of " + id_path + "\n");
            if (!std::isfinite(value))
                throw FatalInputError("Sparse inverse file " + bin_path + ": entry " + std::to_string(k0 + k + 1) +
                                      " holds a non-finite value\n");
            triplets.emplace_back(row, col, static_cast<double>(value));
        }
    }

    result.matrix.resize(n, n);
    result.matrix.setFromTriplets(triplets.begin(), triplets.end());
    result.matrix.makeCompressed();
    check_relationship_inverse(result.matrix, result.ids, bin_path, id_path);
    out << "Read Ainv(bin): " << n << "x" << n << ", nnz=" << result.matrix.nonZeros() << "\n";
    return result;
}

}  // namespace quennix
