#pragma once
// Line reader of the PLINK text files (.bim, .fam). Record k of a .fam is sample
// slot k of every .bed row and record v of a .bim is row v, so a line that cannot
// be read as a record must stop the run: skipping it would pair every later sample
// or variant with another one's genotypes.
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace quennix {

// Calls `on_record` with the white-space separated fields and the text of every
// line of `in` that holds at least one field; a byte-order mark before the first
// line and a trailing carriage return are dropped, and blank lines are skipped. A
// line with fewer than `min_fields` or more than `max_fields` fields throws a
// runtime error naming `file_name` and the 1-based line number.
void read_plink_text_records(
    std::istream& in, const std::string& file_name, std::size_t min_fields,
    const std::function<void(const std::vector<std::string>& fields, const std::string& line)>& on_record,
    std::size_t max_fields = static_cast<std::size_t>(-1));

// The fields of every .bim and .fam line: six, no more and no fewer.
constexpr std::size_t PLINK_FIELDS = 6;

}  // namespace quennix
