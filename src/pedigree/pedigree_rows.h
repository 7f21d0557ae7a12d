#pragma once
// The pedigree front end of the sparse-inverse routes (A-inverse, H-inverse):
// raw rows, the ID -> parents map and a parents-first order.
//
// Its rules differ from the dense routes' reader (pedigree/pedigree.h): the first
// row with three or more fields is dropped only when it holds a header word, lines
// beginning with "#" are comments, many codes mean an unknown parent, and repeated
// IDs, parents used in both roles and loops are accepted.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pedigree/pedigree.h"

namespace quennix {

// ID -> (sire, dam) as written; every parent has an entry (founders "0", "0").
using PedigreeMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// An unknown parent: empty, exactly "0", or (case-insensitive) "na", "nan", "n/a",
// ".", "-", "missing", "null". Applies to parents only, never to an own ID.
bool is_missing_parent(const std::string& code);

// A header word: id, animal, iid, sire, father, dam, mother in any case, or one of
// the Chinese column names used for animal, sire and dam.
bool is_pedigree_header_field(const std::string& field);

// The data rows in file order. Throws std::runtime_error when the file does not
// open or holds no data row.
std::vector<PedRow> read_pedigree_rows(const std::string& path);

// One entry per row (a later row of an ID replaces an earlier one), then every
// known parent without a row of its own as a founder.
PedigreeMap normalize_pedigree(const std::vector<PedRow>& rows);

// Every ID of the map once, parents first; among the IDs ready at a step the
// byte-wise smallest comes first. Members of a loop and their descendants are
// appended sorted, with a warning on standard error.
std::vector<std::string> topo_order_ids(const PedigreeMap& map);

}  // namespace quennix
