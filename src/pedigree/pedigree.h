#pragma once
// Pedigree records and the reader of the dense relationship routes (A, H and the
// A22 block of the H-inverse).
//
// That reader always drops the first line of the file (it is taken to be a
// header), knows only "NA" and "0" as unknown parents, refuses repeated IDs and
// individuals used both as sire and as dam, and returns every individual once,
// parents before offspring. The sparse-inverse routes use a reader with other
// rules (pedigree/pedigree_rows.h).
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/run_log.h"

namespace quennix {

// A pedigree in parents-first order: row i of every matrix built from it belongs
// to ids[i]. A known parent's position is always smaller than its offspring's;
// unknown parents are -1. No ID is "0".
struct Pedigree {
    std::vector<std::string> ids;
    std::vector<std::int32_t> sire;
    std::vector<std::int32_t> dam;
    std::unordered_map<std::string, std::int32_t> index;  // ID -> its position in ids
};

// One raw data row of the sparse-inverse route: the first three fields, unmapped.
struct PedRow {
    std::string id;
    std::string sire;
    std::string dam;
};

using PedigreeTriple = std::tuple<std::string, std::string, std::string>;

// Reads, checks and orders a pedigree file (individual, sire, dam; whitespace
// separated; first line dropped). Writes its counts to the console alone, the
// repeated ID or the parents used in both roles that it stops on and "👉 Sorting
// pedigree." to the run log. Throws std::runtime_error on bad input: a line with
// a NUL byte or a data row with fewer than three fields (naming the file and the
// line), a repeated ID, a parent used as sire and as dam, and an individual that
// is its own ancestor.
Pedigree load_pedigree_from_file(const std::string& path, Logger& log);

// Orders (id, sire, dam) triples parents first ("0" = unknown) by a depth-first
// post-order in the order the triples are given; a later triple with the same id
// replaces an earlier one. Every parent other than "0" must have a triple of its
// own. Throws std::runtime_error when an individual is its own ancestor or a
// parent has no triple.
Pedigree prepare_pedigree(const std::vector<PedigreeTriple>& triples);

}  // namespace quennix
