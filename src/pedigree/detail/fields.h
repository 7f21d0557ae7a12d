#pragma once
// Field splitting shared by the two pedigree readers.
#include <string>
#include <vector>

namespace quennix {

namespace pedigree_detail {

// The "C" white-space bytes: blank, \t, \n, \v, \f, \r.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits at runs of white space; `fields` is cleared first. No empty fields.
inline void split_whitespace(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        while (i < n && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < n && !is_space(line[i])) ++i;
        if (i > start) fields.emplace_back(line, start, i - start);
    }
}

}  // namespace pedigree_detail

}  // namespace quennix
