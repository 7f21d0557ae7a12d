/*
 * Maps IDs to their zero-based list positions, with three treatments of a repeat: a plain error,
 * an error naming both places, or the last position wins.
 */
#include "core/id_positions.h"

#include <stdexcept>

#include "core/errors.h"

namespace quennix {

IdPositions unique_id_positions(const std::vector<std::string>& ids, const std::string& list_name) {
    IdPositions positions;
    positions.reserve(2 * ids.size() + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!positions.emplace(ids[i], static_cast<std::int64_t>(i)).second)
            throw std::runtime_error("Duplicate ID in " + list_name + ": " + ids[i]);
    }
    return positions;
}

void refuse_repeated_ids(const std::vector<std::string>& ids, const std::string& path) {
    IdPositions positions;
    positions.reserve(2 * ids.size() + 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto placed = positions.emplace(ids[i], static_cast<std::int64_t>(i));
        // For A, B, A the third emplace fails but returns the first entry, so the message names ID
        // 1 and ID 3, counted from one.
        if (!placed.second)
            throw FatalInputError("ID file " + path + " lists ID " + ids[i] + " twice (ID " +
                                  std::to_string(placed.first->second + 1) + " and ID " + std::to_string(i + 1) + ")");
    }
}

IdPositions last_id_positions(const std::vector<std::string>& ids) {
    IdPositions positions;
    positions.reserve(2 * ids.size() + 1);
    // Assignment overwrites, so A, B, A leaves A at 2.
    for (std::size_t i = 0; i < ids.size(); ++i) positions[ids[i]] = static_cast<std::int64_t>(i);
    return positions;
}

}  // namespace quennix
