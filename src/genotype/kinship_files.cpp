#include "genotype/kinship_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "core/number_text.h"

namespace quennix {

namespace {

using Index = Eigen::Index;

constexpr std::size_t kBinWriteBuffer = std::size_t(8) << 20;   // stdio buffer of the .bin file
constexpr std::size_t kTextWriteBuffer = std::size_t(1) << 20;  // stream buffer of the text form
constexpr std::size_t kGatherFloats = std::size_t(2) << 20;     // rows gathered at once (8 MiB)

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

// The value the files hold at (i, j): always taken from the lower triangle.
inline float lower_value(const Eigen::Ref<const Eigen::MatrixXf>& K, Index i, Index j) {
    return i >= j ? K(i, j) : K(j, i);
}


}  // namespace

void WriteGRMBin(const std::string& base, const Eigen::Ref<const Eigen::MatrixXf>& K,
                 const std::vector<std::string>& ids) {
    if (base.empty()) throw std::invalid_argument("Base name for output files is required!");
    if (K.rows() == 0 || K.cols() == 0) throw std::invalid_argument("Kinship matrix is required!");
    if (K.rows() != K.cols()) throw std::invalid_argument("Kinship must be square!");
    const Index n = K.rows();
    if (static_cast<Index>(ids.size()) != n) throw std::invalid_argument("IDs size must match kinship dimension!");

    const std::string bin_path = base + ".bin";
    const std::string id_path = base + ".id";

    std::vector<char> stdio_buffer(kBinWriteBuffer);  // outlives the FILE that uses it
    std::unique_ptr<std::FILE, FileCloser> bin(std::fopen(bin_path.c_str(), "wb"));
    if (!bin) throw std::runtime_error("Cannot write to " + bin_path);
    std::setvbuf(bin.get(), stdio_buffer.data(), _IOFBF, stdio_buffer.size());

    // Rows of the lower triangle are gathered a block at a time by walking the
    // (contiguous) columns, so a column-major matrix is never read with a stride of n.
    const Index block_rows = std::max<Index>(1, std::min<Index>(n, static_cast<Index>(kGatherFloats) / n));
    std::vector<float> rows(static_cast<std::size_t>(block_rows) * static_cast<std::size_t>(n));
    for (Index r0 = 0; r0 < n; r0 += block_rows) {
        const Index r1 = std::min(n, r0 + block_rows);
        for (Index j = 0; j < r1; ++j) {
            for (Index i = std::max(r0, j); i < r1; ++i)
                rows[static_cast<std::size_t>(i - r0) * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)] =
                    K(i, j);
        }
        for (Index i = r0; i < r1; ++i) {
            const std::size_t count = static_cast<std::size_t>(i) + 1;
            const float* row = rows.data() + static_cast<std::size_t>(i - r0) * static_cast<std::size_t>(n);
            if (std::fwrite(row, sizeof(float), count, bin.get()) != count)
                throw std::runtime_error("Error writing GRM row " + std::to_string(i) + " to " + bin_path);
        }
    }
    // The buffered tail reaches the disk only here: a full disk shows at the flush or
    // at the close.
    const bool flushed = std::fflush(bin.get()) == 0 && !std::ferror(bin.get());
    const bool closed = std::fclose(bin.release()) == 0;
    if (!flushed || !closed) throw std::runtime_error("Error writing GRM file " + bin_path);

    std::ofstream id_out(id_path);
    if (!id_out) throw std::runtime_error("Cannot write to ID file " + id_path);
    for (const auto& id : ids) id_out << id << '\n';
    id_out.close();
    if (!id_out) throw std::runtime_error("Error writing ID file " + id_path);

    std::cout << "GRM written: " << bin_path << " (type=" << "float" << "), IDs: " << id_path << std::endl;
}

void write_kinship_matrix(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids,
                          const std::string& path) {
    if (K.rows() != K.cols()) throw std::runtime_error("Gmatrix must be square");
    const Index n = K.rows();
    if (static_cast<Index>(ids.size()) != n) throw std::runtime_error("names_ind size must match matrix dimension");

    std::vector<char> stream_buffer(kTextWriteBuffer);
    std::ofstream out;
    out.rdbuf()->pubsetbuf(stream_buffer.data(), static_cast<std::streamsize>(stream_buffer.size()));
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("Cannot open output file: " + path);

    std::string line = "\t";
    for (Index j = 0; j < n; ++j) {
        if (j > 0) line += '\t';
        line += ids[static_cast<std::size_t>(j)];
    }
    line += '\n';
    out << line;
    for (Index i = 0; i < n; ++i) {
        line.assign(ids[static_cast<std::size_t>(i)]);
        for (Index j = 0; j < n; ++j) {
            line += '\t';
            append_fixed_text(line, static_cast<double>(lower_value(K, i, j)), 4);
        }
        line += '\n';
        out << line;
    }
    out.close();
    if (!out) throw std::runtime_error("Error writing output file: " + path);
}

void write_kinship_smart(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids,
                         const std::string& base, bool also_text) {
    std::cerr << "💾 Writing kinship in binary format (fast & compact)..." << std::endl;
    WriteGRMBin(base, K, ids);
    if (also_text) {
        const std::string text_path = base + ".txt";
        std::cerr << "💾 Also writing text format to: " << text_path << std::endl;
        write_kinship_matrix(K, ids, text_path);
    }
}

}  // namespace quennix
