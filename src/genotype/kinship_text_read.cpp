#include "genotype/detail/kinship_text_read.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <unordered_map>

#include "core/errors.h"
#include "core/input_file.h"
#include "core/id_positions.h"
#include "core/text_fields.h"

namespace quennix {

namespace {

// The characters the C locale counts as white space.

void remove_char(std::string& line, char c) {
    std::string::size_type out = 0;
    for (char ch : line)
        if (ch != c) line[out++] = ch;
    line.resize(out);
}

bool only_blanks(const std::string& line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\n') return false;
    return true;
}

// The first white-space-delimited word of the line and the index just past it;
// empty when the line holds none.
std::string first_word(const std::string& line, std::size_t& end) {
    std::size_t b = 0;
    while (b < line.size() && is_c_space(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && !is_c_space(line[e])) ++e;
    end = e;
    return line.substr(b, e - b);
}

// A table's first word-bearing line is a header when it starts with a tab (the
// program's own text form) or names the ID column.
bool is_header(const std::string& line, const std::string& word) {
    return (!line.empty() && line[0] == '\t') || word == "ID" || word == "IID" || word == "Sample";
}

// Parses one decimal number at `p` (no leading white space), locale-independent.
// Values that are not finite (nan, inf, out of range) are not numbers: a kinship
// table must not hold them.
bool parse_number(const char*& p, const char* end, double& value) {
    const char* q = p;
    if (q < end && *q == '+' && q + 1 < end && *(q + 1) != '-') ++q;
    const auto res = std::from_chars(q, end, value, std::chars_format::general);
    if (res.ec != std::errc() || !std::isfinite(value)) return false;
    p = res.ptr;
    return true;
}

// Numbers from `from` on, each after any of the characters `skip` accepts, up to the
// first item that is not a number.
template <typename SkipFn>
std::vector<double> parse_numbers(const std::string& line, std::size_t from, SkipFn skip) {
    std::vector<double> values;
    const char* p = line.data() + from;
    const char* end = line.data() + line.size();
    for (;;) {
        while (p < end && skip(*p)) ++p;
        double v;
        if (p == end || !parse_number(p, end, v)) break;
        values.push_back(v);
    }
    return values;
}

// True when the first item after `from` (past white space) is a number.
bool number_follows(const std::string& line, std::size_t from) {
    const char* p = line.data() + from;
    const char* end = line.data() + line.size();
    while (p < end && is_c_space(*p)) ++p;
    double value;
    return p < end && parse_number(p, end, value);
}

bool open_text_table(const std::string& path, std::ifstream& in) {
    refuse_special_file(path);
    in.open(path);
    if (in.is_open()) return true;
    in.clear();
    refuse_special_file(path + ".kinship.txt");
    in.open(path + ".kinship.txt");
    return in.is_open();
}

[[noreturn]] void fail_not_square(std::size_t row, std::size_t columns, std::size_t expected) {
    throw FatalInputError("❎ Error: Kinship matrix is not square!\n   Row " + std::to_string(row) + " has " +
                          std::to_string(columns) + " columns, expected " + std::to_string(expected));
}

struct TextRows {
    std::vector<std::string> ids;
    std::vector<std::vector<double>> values;
};

// Calls data_line(line, word, word_end) for every line of a table that carries a word
// and is not the header: carriage returns removed, blank lines skipped, and the first
// such line skipped when it is a header.
template <typename DataLineFn>
void for_each_data_line(std::ifstream& in, DataLineFn data_line) {
    bool header_decided = false;
    bool first = true;
    for (std::string line; std::getline(in, line);) {
        if (first) strip_utf8_bom(line);
        first = false;
        remove_char(line, '\r');
        if (only_blanks(line)) continue;
        std::size_t word_end = 0;
        std::string word = first_word(line, word_end);
        if (word.empty()) continue;
        if (!header_decided) {
            header_decided = true;
            if (is_header(line, word)) continue;
        }
        data_line(line, word, word_end);
    }
}

// A row is kept when at least one number follows its ID. The full, the subset
// and the ID reads all take their rows from this one rule, so they can never
// disagree on which rows a table holds.
TextRows read_all_rows(std::ifstream& in) {
    TextRows rows;
    for_each_data_line(in, [&](const std::string& line, std::string& word, std::size_t word_end) {
        std::vector<double> values = parse_numbers(line, word_end, is_c_space);
        if (values.empty()) return;
        rows.ids.push_back(std::move(word));
        rows.values.push_back(std::move(values));
    });
    return rows;
}

// Column c of every row belongs to row c, so each row must hold one number per row;
// the first that does not ends the read.
void check_square(const TextRows& rows) {
    const std::size_t n = rows.values.size();
    for (std::size_t r = 0; r < n; ++r)
        if (rows.values[r].size() != n) fail_not_square(r, rows.values[r].size(), n);
}

}  // namespace

namespace detail {

KinshipWithIds read_text_kinship(std::ostream& notes, const std::string& path, const std::vector<std::string>& ids) {
    std::ifstream in;
    if (!open_text_table(path, in))
        throw FatalInputError("Could not open the kinship file: " + path + ".bin/id or .kinship.txt");

    if (ids.empty()) {
        TextRows rows = read_all_rows(in);
        if (rows.values.empty()) throw FatalInputError("❎ Error: No kinship data found in file.");
        check_square(rows);
        const Eigen::Index n = static_cast<Eigen::Index>(rows.values.size());
        Eigen::MatrixXd K(n, n);
        for (Eigen::Index r = 0; r < n; ++r)
            for (Eigen::Index c = 0; c < n; ++c) K(r, c) = rows.values[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
        return {std::move(K), std::move(rows.ids)};
    }

    TextRows rows = read_all_rows(in);
    check_square(rows);
    const IdPositions position = last_id_positions(rows.ids);

    std::vector<std::size_t> picked;
    std::vector<std::string> found;
    picked.reserve(ids.size());
    found.reserve(ids.size());
    for (const auto& id : ids) {
        const auto it = position.find(id);
        if (it == position.end()) {
            notes << "Sample ID " << id << " not found in kinship data." << std::endl;
            continue;
        }
        picked.push_back(it->second);
        found.push_back(id);
    }
    const Eigen::Index m = static_cast<Eigen::Index>(picked.size());
    Eigen::MatrixXd K(m, m);
    for (Eigen::Index b = 0; b < m; ++b)
        for (Eigen::Index a = 0; a < m; ++a)
            K(a, b) = rows.values[picked[static_cast<std::size_t>(a)]][picked[static_cast<std::size_t>(b)]];
    return {std::move(K), std::move(found)};
}

std::vector<std::string> read_text_kinship_ids(const std::string& path) {
    std::ifstream in;
    if (!open_text_table(path, in)) throw std::runtime_error("Cannot open kinship file for IDs: " + path);
    std::vector<std::string> ids;
    for_each_data_line(in, [&](const std::string& line, std::string& word, std::size_t word_end) {
        if (number_follows(line, word_end)) ids.push_back(std::move(word));
    });
    if (ids.empty()) throw std::runtime_error("No IDs found in kinship file: " + path);
    return ids;
}

}  // namespace detail

}  // namespace quennix
