#pragma once
// The rules every phenotype-table reader shares: which cells are missing, which are
// numbers, how a line splits into cells, how header cells become column labels and
// how a grouping cell (dam, permanent environment) is normalised. All text is bytes;
// case and white space follow the "C" locale whatever the process locale is.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quennix {

// True for the empty cell and, compared case-insensitively, "na", "nan", "n/a", ".",
// "-", "missing", "null". The cell is not trimmed: callers trim first.
bool isMissingValue(const std::string& cell);

// True when the whole cell (leading white space allowed, nothing trailing) is one
// finite number within the range of double; `out` then holds it. A missing cell,
// a partial number, an overflow, an underflow, infinity or NaN gives false and
// leaves `out` unchanged. "." is always the decimal point.
bool safeStringToDouble(const std::string& cell, double& out);

// Splits on TAB only, the way getline with a TAB delimiter reads a line (a final
// TAB adds no empty cell, an empty line has no cells); each cell is trimmed of
// blanks and tabs and keeps its position.
std::vector<std::string> split_tab(const std::string& line);

// Header cells as column labels: trimmed of white space, inner white space
// replaced by "_" ("body weight" -> "body_weight").
std::vector<std::string> sanitized_header_labels(const std::string& line);

// The header label of a 0-based column, sanitised as above; when there is none (no
// header, a column past it, an empty label) base + "_" + the 1-based column.
std::string covariate_label_from_header(const std::vector<std::string>& header_labels, int column,
                                        const std::string& base);

// A grouping cell trimmed of white space; empty (unknown group) when nothing is
// left, when it is exactly "0" or when it is a missing-value marker.
std::string normalize_random_effect_group_id(std::string value);

namespace detail {

// The six "C" white-space characters: blank, \t, \n, \r, \f, \v.
inline bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_c_space(std::string_view text);

// A label trimmed of white space with inner white space turned into "_".
std::string sanitize_label(std::string_view text);

// isMissingValue and safeStringToDouble on a view, for readers that keep no copies.
bool is_missing_cell(std::string_view cell);
bool parse_number_cell(std::string_view cell, double& out);

// The warning for a present cell that is not a number, naming its line:
// "⚠️  Warning: Line N - Invalid <what> value '<cell>' for sample <id>, skipping...".
void warn_invalid_cell(std::ostream& out, std::uint64_t line_no, const char* what, std::string_view cell,
                       std::string_view id);

// split_tab without copies: `cells` (cleared first) receives views into `line`.
void split_tab_views(std::string_view line, std::vector<std::string_view>& cells);

}  // namespace detail

}  // namespace quennix
