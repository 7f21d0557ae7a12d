#pragma once
// Column lists of the phenotype table (0-based positions, -1 = not given).
#include <algorithm>
#include <string>
#include <vector>

namespace quennix {

// Adds a column to a list unless it was not given (negative) or is already there.
inline void append_unique_int(std::vector<int>& list, int value) {
    if (value < 0) return;
    if (std::find(list.begin(), list.end(), value) != list.end()) return;
    list.push_back(value);
}

// A column as the user numbers it (from 1), "NA" when it was not given.
inline std::string column_or_na(int column) { return column >= 0 ? std::to_string(column + 1) : std::string("NA"); }

}  // namespace quennix
