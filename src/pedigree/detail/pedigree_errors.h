#pragma once
// The input errors both pedigree readers stop on, worded once. They end any run,
// whichever route reads the pedigree.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quennix {

namespace detail {

// A row that would otherwise be read with invented or shifted parents.
inline FatalInputError pedigree_short_row(const std::string& path, std::int64_t line) {
    return FatalInputError("Pedigree file " + path + ", line " + std::to_string(line) +
                              " has fewer than three fields (individual, sire, dam).");
}

// A NUL byte: a binary or damaged file, never a text pedigree.
inline FatalInputError pedigree_nul_byte(const std::string& path, std::int64_t line) {
    return FatalInputError("Pedigree file " + path + ", line " + std::to_string(line) +
                              " holds a NUL byte; it is not a text pedigree.");
}

inline FatalInputError pedigree_loop(std::string_view id) {
    return FatalInputError("Pedigree loop: individual " + std::string(id) + " is its own ancestor.");
}

}  // namespace detail

}  // namespace quennix
