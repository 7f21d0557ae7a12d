/*
 * Cuts text lines into fields in one pass and drops a leading byte-order mark.
 */
#include "core/text_fields.h"

namespace quennix {

void split_whitespace(const std::string& line, std::vector<std::string>& fields) {
    fields.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        while (i < n && is_c_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < n && !is_c_space(line[i])) ++i;
        // Trailing white space leaves start at n, which must not add an empty field.
        if (i > start) fields.emplace_back(line, start, i - start);
    }
}

bool strip_utf8_bom(std::string& line) {
    static const char BOM[] = "\xEF\xBB\xBF";
    // A line shorter than three bytes compares unequal, so nothing is erased.
    if (line.compare(0, 3, BOM) != 0) return false;
    line.erase(0, 3);
    return true;
}

}  // namespace quennix
