#pragma once
// Fields of a text line, split the same way by every reader of white-space
// separated files (PLINK .bim/.fam, pedigrees, kinship text tables).
#include <string>
#include <vector>

namespace quennix {

// The "C" white-space bytes: blank, \t, \n, \v, \f, \r.
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits at runs of white space; `fields` is cleared first. No empty fields.
void split_whitespace(const std::string& line, std::vector<std::string>& fields);

// Removes a UTF-8 byte-order mark (EF BB BF) at the start of `line`, which an
// editor may put before a file's first line; true when there was one.
bool strip_utf8_bom(std::string& line);

}  // namespace quennix
