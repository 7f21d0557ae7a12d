#pragma once
// Text route of the kinship readers (genotype/kinship_read.h).
#include <ostream>
#include <string>
#include <vector>

#include "genotype/kinship_read.h"

namespace quennix {

namespace detail {

// Reads `path` (or `path` + ".kinship.txt") as a text table: an optional header line,
// blank lines and carriage returns tolerated, a row is an ID followed by numbers
// (white-space separated; lines without a number are skipped) and every row must
// hold one number per row. Without requested IDs the whole table; with them the
// requested rows and columns, absent IDs reported on `notes` and left out.
// Unreadable or misshapen tables throw FatalInputError.
KinshipWithIds read_text_kinship(std::ostream& notes, const std::string& path, const std::vector<std::string>& ids);

// The row IDs of a text table, by the same rule: the first word of every line that
// holds a number after it, past a header line. Throws std::runtime_error.
std::vector<std::string> read_text_kinship_ids(const std::string& path);

}  // namespace detail

}  // namespace quennix
