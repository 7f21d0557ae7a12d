#pragma once
// The pedigree front end of the sparse-inverse routes (A-inverse, H-inverse):
// raw rows, the ID -> parents map and a parents-first order.
//
// Its rules differ from the dense routes' reader (pedigree/pedigree.h): the first
// row is dropped only when it holds a header word, lines beginning with "#" are
// comments, many codes mean an unknown parent, and repeated IDs (the later row
// wins) and parents used in both roles are accepted. Both readers stop on a row
// with fewer than three fields, a NUL byte and an individual that is its own
// ancestor.
#include <cstdint>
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

// The data rows in file order. Throws FatalInputError (status 1 in any route)
// when the file does not open, holds no data row, or has a line with a NUL byte
// or a data row with fewer than three fields (both naming the file and the line).
std::vector<PedRow> read_pedigree_rows(const std::string& path);

// One entry per row (a later row of an ID replaces an earlier one), then every
// known parent without a row of its own as a founder.
PedigreeMap normalize_pedigree(const std::vector<PedRow>& rows);

// Every ID of the map once, parents first; among the IDs ready at a step the
// byte-wise smallest comes first. Throws FatalInputError "Pedigree loop:
// individual X is its own ancestor." naming a member of a loop, or naming the
// individual whose parent has no entry of its own.
std::vector<std::string> topo_order_ids(const PedigreeMap& map);

// The pedigree of the sparse routes in the order of topo_order_ids: ids[i] with
// the positions of its parents (-1 unknown), always smaller than i.
struct OrderedPedigree {
    std::vector<std::string> ids;
    std::vector<std::int32_t> sire;
    std::vector<std::int32_t> dam;
};

// normalize_pedigree and topo_order_ids in one pass over the rows, on integer
// codes (the rows are consumed). Same rules, same order, same errors.
OrderedPedigree order_pedigree_rows(std::vector<PedRow> rows);

// read_pedigree_rows followed by order_pedigree_rows: the one reading of a run.
OrderedPedigree read_ordered_pedigree(const std::string& path);

}  // namespace quennix
