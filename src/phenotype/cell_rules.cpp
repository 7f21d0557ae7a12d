/*
 * Decides what the text of a table cell means: missing, a finite number, a label or a group ID.
 * Lines are cut at tabs into trimmed views, and those views go through the missing test before any
 * number parsing, so a marker such as "nan" does not reach the parser. Parsing and case folding
 * ignore the locale, so results do not change with the machine's settings. The functions outside
 * detail wrap these helpers and return strings of their own.
 */
#include "phenotype/cell_rules.h"

#include <cfloat>
#include <charconv>
#include <cmath>

namespace quennix {

namespace {

// Entries must be in lower case, because the comparison folds only the cell's text. The empty cell
// is handled separately in is_missing_cell.
constexpr std::string_view MISSING_MARKERS[] = {"na", "nan", "n/a", ".", "-", "missing", "null"};

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ascii_lower(text[i]) != lower_word[i]) return false;
    return true;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads the number forms of the C library's strtod (decimal with optional exponent,
// "0x" hexadecimal floats, infinity and NaN spellings) without consulting the
// locale. Returns false unless the whole text is one finite, normal-range number.
bool parse_whole_finite(std::string_view text, double& value) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && detail::is_c_space(*p)) ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    // from_chars takes a '-' of its own; one sign is all a number may have.
    if (p == end || *p == '+' || *p == '-') return false;

    std::chars_format format = std::chars_format::general;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        // A digit or point must follow the prefix. Without this test "0x-1" would pass, as
        // from_chars would accept the minus sign after the prefix is skipped.
        if (end - p == 2 || !(is_hex_digit(p[2]) || p[2] == '.')) return false;
        // from_chars expects hexadecimal text without its prefix: "0x1.8p1" is handed over as
        // "1.8p1" and gives 1.5 * 2 = 3.
        p += 2;
        format = std::chars_format::hex;
    }
    double parsed = 0.0;
    const auto result = std::from_chars(p, end, parsed, format);
    // Stopping early counts as failure, so "12abc" and "5 " are both refused, as are values out of
    // range.
    if (result.ec != std::errc() || result.ptr != end) return false;
    // strtod reports values below the normal range as a range error; so do we.
    if (!std::isfinite(parsed) || (parsed != 0.0 && std::fabs(parsed) < DBL_MIN)) return false;
    // The sign was skipped before parsing and is put back here. The caller's value is written only
    // on success.
    value = negative ? -parsed : parsed;
    return true;
}

}  // namespace

namespace detail {

bool is_missing_cell(std::string_view cell) {
    // The cell is compared as it stands, so surrounding blanks must be trimmed beforehand: " NA"
    // matches no marker.
    if (cell.empty()) return true;
    for (std::string_view marker : MISSING_MARKERS)
        if (equals_ignoring_ascii_case(cell, marker)) return true;
    return false;
}

bool parse_number_cell(std::string_view cell, double& out) {
    // False covers both a missing and a malformed cell, and leaves out unchanged. A caller that
    // must tell them apart has to ask is_missing_cell as well.
    return !is_missing_cell(cell) && parse_whole_finite(cell, out);
}

std::string_view trim_c_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_c_space(text[begin])) ++begin;
    while (end > begin && is_c_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string sanitize_label(std::string_view text) {
    std::string label(trim_c_space(text));
    // Runs after trimming, so only inner whitespace is replaced, one underscore for each
    // character: " birth weight " becomes "birth_weight".
    for (char& c : label)
        if (is_c_space(c)) c = '_';
    return label;
}

void split_tab_views(std::string_view line, std::vector<std::string_view>& cells) {
    // The views point into the line's own storage, so the line must outlive them. Clearing keeps
    // the vector's capacity for reuse across lines.
    cells.clear();
    std::size_t start = 0;
    // An empty cell between two tabs is kept, but nothing is added after a final tab: "a\t\tb\t"
    // gives "a", "" and "b". An empty line gives no cells.
    while (start < line.size()) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) tab = line.size();
        std::string_view cell = line.substr(start, tab - start);
        std::size_t b = 0, e = cell.size();
        while (b < e && (cell[b] == ' ' || cell[b] == '\t')) ++b;
        while (e > b && (cell[e - 1] == ' ' || cell[e - 1] == '\t')) --e;
        cells.push_back(cell.substr(b, e - b));
        start = tab + 1;
    }
}

void warn_invalid_cell(std::ostream& out, std::uint64_t line_no, const char* what, std::string_view cell,
                       std::string_view id) {
    out << "⚠️  Warning: Line " << std::to_string(line_no) << " - Invalid " << what << " value '" << cell
        << "' for sample " << id << ", skipping..." << std::endl;
}

}  // namespace detail

bool isMissingValue(const std::string& cell) { return detail::is_missing_cell(cell); }

bool safeStringToDouble(const std::string& cell, double& out) { return detail::parse_number_cell(cell, out); }

std::vector<std::string> split_tab(const std::string& line) {
    std::vector<std::string_view> views;
    views.reserve(16);
    detail::split_tab_views(line, views);
    std::vector<std::string> cells;
    cells.reserve(16);
    // Copies each view into its own string, so the result no longer depends on the line.
    for (std::string_view v : views) cells.emplace_back(v);
    return cells;
}

std::vector<std::string> sanitized_header_labels(const std::string& line) {
    std::vector<std::string_view> views;
    detail::split_tab_views(line, views);
    std::vector<std::string> labels;
    labels.reserve(views.size());
    for (std::string_view v : views) labels.push_back(detail::sanitize_label(v));
    return labels;
}

std::string covariate_label_from_header(const std::vector<std::string>& header_labels, int column,
                                        const std::string& base) {
    if (column >= 0 && static_cast<std::size_t>(column) < header_labels.size()) {
        // A header cell that is blank after cleaning falls through to the numbered name, as does a
        // column outside the header.
        std::string label = detail::sanitize_label(header_labels[static_cast<std::size_t>(column)]);
        if (!label.empty()) return label;
    }
    // Columns count from 0 but names from 1: column 2 with base "cov" gives "cov_3". Widening
    // before the addition avoids overflow at the largest int.
    return base + "_" + std::to_string(static_cast<long long>(column) + 1);
}

std::string normalize_random_effect_group_id(std::string value) {
    const std::string_view trimmed = detail::trim_c_space(value);
    // No group is returned as an empty string. Only the exact text "0" counts as none; "00" or
    // "0.0" stays a group ID.
    if (trimmed.empty() || trimmed == "0" || detail::is_missing_cell(trimmed)) return std::string();
    return std::string(trimmed);
}

}  // namespace quennix
