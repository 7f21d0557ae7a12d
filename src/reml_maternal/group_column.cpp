/*
 * Reads the phenotype file once, moving through its lines and the sorted list of kept line numbers
 * together, and cuts one tab-separated cell from each matching line. The line count here has to
 * agree with the reader that produced kept_lines.
 */
#include "reml_maternal/group_column.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "phenotype/cell_rules.h"

namespace quennix {

std::vector<std::string> extract_group_ids_for_selected_samples(const std::string& path, int group_col,
                                                                const std::vector<std::uint64_t>& kept_lines,
                                                                const std::vector<std::string>& record_ids) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("Could not open the phenotype file: " + path);
    std::vector<std::string> labels(kept_lines.size());
    std::size_t next = 0;  // the next kept line to fill
    std::uint64_t line_no = 0;
    bool seen_first_line = false;
    std::string line;
    while (next < kept_lines.size() && std::getline(in, line)) {
        // Counted before blank lines are skipped, so they still use up a number.
        ++line_no;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.empty()) continue;
        std::size_t fields = 1;
        if (!seen_first_line) {
            seen_first_line = true;
            fields += static_cast<std::size_t>(std::count(line.begin(), line.end(), '\t'));
            if (group_col < 0 || static_cast<std::size_t>(group_col) >= fields)
                throw std::runtime_error("Group column index " + std::to_string(group_col + 1) +
                                         " is out of bounds for phenotype file " + path);
        }
        if (line_no != kept_lines[next]) continue;
        // For group_col 2, "a\tb\tc" moves start from 0 to 2 to 4 and yields "c"; "a\tb" runs out
        // of tabs and the label stays empty.
        std::size_t start = 0;
        for (int col = 0; col < group_col && start != std::string::npos; ++col) {
            start = line.find('\t', start);
            if (start != std::string::npos) ++start;
        }
        if (start != std::string::npos) {
            const std::size_t end = line.find('\t', start);
            labels[next] = normalize_random_effect_group_id(line.substr(start, end == std::string::npos ? end : end - start));
        }
        ++next;
    }
    // record_ids serves only this message.
    if (next < kept_lines.size())
        throw std::runtime_error("Failed to recover grouped random-effect ID for sample " +
                                 (next < record_ids.size() ? record_ids[next] : std::string("?")) +
                                 " from phenotype file " + path);
    return labels;
}

}  // namespace quennix
