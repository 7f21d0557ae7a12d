#include "genotype/kinship_files.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "core/number_text.h"
#include "core/output_file.h"

namespace quennix {

namespace {

using Index = Eigen::Index;

constexpr std::size_t kGatherFloats = std::size_t(2) << 20;  // rows gathered at once (8 MiB)

// The value the files hold at (i, j): always taken from the lower triangle.
inline float lower_value(const Eigen::Ref<const Eigen::MatrixXf>& K, Index i, Index j) {
    return i >= j ? K(i, j) : K(j, i);
}

void check_kernel(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids) {
    if (K.rows() == 0 || K.cols() == 0) throw std::invalid_argument("Kinship matrix is required!");
    if (K.rows() != K.cols()) throw std::invalid_argument("Kinship must be square!");
    if (static_cast<Index>(ids.size()) != K.rows())
        throw std::invalid_argument("IDs size must match kinship dimension!");
}

// The lower triangle with its diagonal, row by row, as single-precision floats.
void write_bin(std::ostream& out, const std::string& bin_path, const Eigen::Ref<const Eigen::MatrixXf>& K) {
    const Index n = K.rows();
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
            const float* row = rows.data() + static_cast<std::size_t>(i - r0) * static_cast<std::size_t>(n);
            out.write(reinterpret_cast<const char*>(row), static_cast<std::streamsize>((i + 1) * sizeof(float)));
            if (!out) throw std::runtime_error("Error writing GRM row " + std::to_string(i) + " to " + bin_path);
        }
    }
}

void write_ids(std::ostream& out, const std::vector<std::string>& ids) {
    for (const auto& id : ids) out << id << '\n';
}

void write_text(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids) {
    const Index n = K.rows();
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
}

// The binary pair (and the text table) written as one set: moved into place
// together once all are complete, so a failed or killed run never leaves a
// matrix beside another run's ID list.
void write_kernel_set(const std::string& base, const Eigen::Ref<const Eigen::MatrixXf>& K,
                      const std::vector<std::string>& ids, const std::string& text_path, std::ostream& out) {
    const std::string bin_path = base + ".bin";
    const std::string id_path = base + ".id";
    OutputSet files;
    write_bin(files.open(bin_path, std::ios::binary, "Cannot write to " + bin_path), bin_path, K);
    write_ids(files.open(id_path, std::ios::out, "Cannot write to ID file " + id_path), ids);
    if (!text_path.empty()) write_text(files.open(text_path), K, ids);
    files.commit();
    out << "GRM written: " << bin_path << " (type=" << "float" << "), IDs: " << id_path << std::endl;
}

}  // namespace

void WriteGRMBin(const std::string& base, const Eigen::Ref<const Eigen::MatrixXf>& K,
                 const std::vector<std::string>& ids, std::ostream& out) {
    if (base.empty()) throw std::invalid_argument("Base name for output files is required!");
    check_kernel(K, ids);
    write_kernel_set(base, K, ids, "", out);
}

void write_kinship_matrix(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids,
                          const std::string& path) {
    if (K.rows() != K.cols()) throw std::runtime_error("Gmatrix must be square");
    if (static_cast<Index>(ids.size()) != K.rows())
        throw std::runtime_error("names_ind size must match matrix dimension");
    OutputSet files;
    write_text(files.open(path), K, ids);
    files.commit();
}

void write_kinship_smart(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids,
                         const std::string& base, bool also_text, const ConsoleStreams& console) {
    console.err << "💾 Writing kinship in binary format (fast & compact)..." << std::endl;
    if (base.empty()) throw std::invalid_argument("Base name for output files is required!");
    check_kernel(K, ids);
    const std::string text_path = also_text ? base + ".txt" : "";
    if (also_text) console.err << "💾 Also writing text format to: " << text_path << std::endl;
    write_kernel_set(base, K, ids, text_path, console.out);
}

}  // namespace quennix
