#pragma once
// Kinship fixtures written byte by byte in the tests, independently of the program's
// own writers: the .bin lower triangle row by row as float32, one ID per line.
#include <Eigen/Dense>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quennix {

namespace kintest {

inline std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream raw;
    raw << in.rdbuf();
    return raw.str();
}

// Reads a .bin/.id pair as written by the program: the lower triangle row by row,
// mirrored into a full matrix. Throws when the .bin size does not fit the IDs.
inline Eigen::MatrixXd read_bin_pair(const std::string& base, std::vector<std::string>* ids = nullptr) {
    const std::vector<std::string> id_lines = file_lines(base + ".id");
    const std::string bytes = file_bytes(base + ".bin");
    const auto n = static_cast<Eigen::Index>(id_lines.size());
    if (bytes.size() != static_cast<std::size_t>(n * (n + 1) / 2 * 4))
        throw std::runtime_error(base + ".bin does not hold the lower triangle of " + std::to_string(n) + " IDs");
    Eigen::MatrixXd K(n, n);
    std::size_t at = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j <= i; ++j, at += 4) {
            float v;
            std::memcpy(&v, bytes.data() + at, 4);
            K(i, j) = K(j, i) = v;
        }
    }
    if (ids) *ids = id_lines;
    return K;
}

// The sparse inverse pair (prefix.inv.id, prefix.inv.bin: int32 count, then int32
// row, int32 column, float32 value per entry) as a dense matrix, repeated
// positions summed. Throws when the .inv.bin size does not fit its count or an
// index falls outside the IDs.
inline Eigen::MatrixXd read_inverse_pair(const std::string& prefix, std::vector<std::string>& ids) {
    ids = file_lines(prefix + ".inv.id");
    const std::string bytes = file_bytes(prefix + ".inv.bin");
    const auto n = static_cast<Eigen::Index>(ids.size());
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
    std::int32_t count = 0;
    if (bytes.size() >= 4) std::memcpy(&count, bytes.data(), 4);
    if (count < 0 || bytes.size() != 4u + 12u * static_cast<std::size_t>(count))
        throw std::runtime_error(prefix + ".inv.bin does not hold its stated entries");
    for (std::size_t at = 4; at + 12 <= bytes.size(); at += 12) {
        std::int32_t r, c;
        float v;
        std::memcpy(&r, bytes.data() + at, 4);
        std::memcpy(&c, bytes.data() + at + 4, 4);
        std::memcpy(&v, bytes.data() + at + 8, 4);
        if (r < 0 || c < 0 || r >= n || c >= n) throw std::runtime_error(prefix + ".inv.bin index outside the IDs");
        M(r, c) += v;
    }
    return M;
}

inline void write_bin_values(const std::string& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::vector<float> packed_lower(const Eigen::MatrixXf& K) {
    std::vector<float> v;
    for (Eigen::Index i = 0; i < K.rows(); ++i)
        for (Eigen::Index j = 0; j <= i; ++j) v.push_back(K(i, j));
    return v;
}

inline void write_ids(const std::string& path, const std::vector<std::string>& ids) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& id : ids) out << id << '\n';
}

inline void write_pair(const std::string& base, const Eigen::MatrixXf& K, const std::vector<std::string>& ids) {
    write_bin_values(base + ".bin", packed_lower(K));
    write_ids(base + ".id", ids);
}

// A symmetric matrix whose lower-triangle entries are all different integers:
// K(i,j) = K(j,i) = n * max(i,j) + min(i,j) + 1, exact in float32 for n <= 4096.
inline float distinct_value(Eigen::Index n, Eigen::Index i, Eigen::Index j) {
    return static_cast<float>(n * std::max(i, j) + std::min(i, j) + 1);
}

inline Eigen::MatrixXf distinct_symmetric(Eigen::Index n) {
    Eigen::MatrixXf K(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) K(i, j) = distinct_value(n, i, j);
    return K;
}

inline std::vector<std::string> numbered_ids(Eigen::Index n, const std::string& prefix = "id") {
    std::vector<std::string> ids;
    for (Eigen::Index i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
    return ids;
}

template <typename Fn>
std::string thrown_message(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace kintest

}  // namespace quennix
