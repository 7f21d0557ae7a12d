#pragma once
// The second grouping label of each record (the dam column) read from the
// phenotype file, from exactly the lines the phenotype reader kept, so that
// every record keeps its own label whatever the file holds besides (headers,
// repeated animals, incomplete lines, blanks around cells, CRLF line ends).
#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

// One normalised label per kept line (group_col 0-based), in record order; the
// empty label where the line is too short or the cell is blank, "0" or missing.
// Throws std::runtime_error "Could not open the phenotype file: <path>", "Group
// column index <col+1> is out of bounds for phenotype file <path>" (checked
// against the first non-empty line), and "Failed to recover grouped
// random-effect ID for sample <id> from phenotype file <path>" when a kept
// line is not in the file. kept_lines are 1-based and increasing.
std::vector<std::string> extract_group_ids_for_selected_samples(const std::string& path, int group_col,
                                                                const std::vector<std::uint64_t>& kept_lines,
                                                                const std::vector<std::string>& record_ids);

}  // namespace quennix
