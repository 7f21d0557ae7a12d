/*
 * Turns a text stream into checked records, handing each non-blank line to a callback in file
 * order and stopping at the first line with a wrong field count.
 */
#include "genotype/plink_text.h"

#include <cstdint>
#include <stdexcept>

#include "core/text_fields.h"

namespace quennix {

void read_plink_text_records(
    std::istream& in, const std::string& file_name, std::size_t min_fields,
    const std::function<void(const std::vector<std::string>& fields, const std::string& line)>& on_record,
    std::size_t max_fields) {
    std::string line;
    std::vector<std::string> fields;
    std::uint64_t line_no = 0;
    while (std::getline(in, line)) {
        // Blank lines are counted too, so the number in an error is the line's place in the file.
        ++line_no;
        if (line_no == 1) strip_utf8_bom(line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        split_whitespace(line, fields);
        if (fields.empty()) continue;
        if (fields.size() < min_fields || fields.size() > max_fields) {
            const std::string expected = min_fields == max_fields ? std::to_string(min_fields)
                                                                  : "at least " + std::to_string(min_fields);
            throw std::runtime_error("Malformed line " + std::to_string(line_no) + " in " + file_name + ": expected " +
                                     expected + " fields, found " + std::to_string(fields.size()));
        }
        // Both arguments are reused for the next line, so the callback must copy what it keeps.
        on_record(fields, line);
    }
    // The loop ends on a read failure as well as at end of file; only this check tells them apart.
    if (in.bad()) throw std::runtime_error("Error reading " + file_name);
}

}  // namespace quennix
