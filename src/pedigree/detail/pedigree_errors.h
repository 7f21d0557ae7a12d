#pragma once
// The input errors both pedigree readers stop on, worded once.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quennix {

namespace detail {

// A row that would otherwise be read with invented or shifted parents.
inline std::runtime_error pedigree_short_row(const std::string& path, std::int64_t line) {
    return std::runtime_error("Pedigree file " + path + ", line " + std::to_string(line) +
                              " has fewer than three fields (individual, sire, dam).");
}

// A NUL byte: a binary or damaged file, never a text pedigree.
inline std::runtime_error pedigree_nul_byte(const std::string& path, std::int64_t line) {
    return std::runtime_error("Pedigree file " + path + ", line " + std::to_string(line) +
                              " holds a NUL byte; it is not a text pedigree.");
}

inline std::runtime_error pedigree_loop(std::string_view id) {
    return std::runtime_error("Pedigree loop: individual " + std::string(id) + " is its own ancestor.");
}

}  // namespace detail

}  // namespace quennix
