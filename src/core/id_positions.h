#pragma once
// Where each ID stands in an ID list: the lookup every reader and builder uses to
// match individuals between files (phenotypes, kinships, pedigrees, genotypes).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quennix {

using IdPositions = std::unordered_map<std::string, std::int64_t>;

// Position of every ID of `ids`. An ID that appears twice throws
// std::runtime_error "Duplicate ID in <list_name>: <id>": two individuals under one
// name cannot be told apart.
IdPositions unique_id_positions(const std::vector<std::string>& ids, const std::string& list_name);

// Throws FatalInputError when an ID file lists an ID twice, naming `path`, the ID
// and its two places (1-based among the IDs): records would otherwise take the
// row of another individual of the same name.
void refuse_repeated_ids(const std::vector<std::string>& ids, const std::string& path);

// Position of every ID of `ids`; an ID listed more than once keeps its last position.
IdPositions last_id_positions(const std::vector<std::string>& ids);

}  // namespace quennix
