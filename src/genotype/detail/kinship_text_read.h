#pragma once
// Text route of the kinship readers (genotype/kinship_read.h).
#include <string>
#include <vector>

#include "genotype/kinship_read.h"

namespace quennix {

namespace detail {

// Reads `path` (or `path` + ".kinship.txt") as a text table. Without requested IDs:
// the full read (optional header line, blank lines and carriage returns tolerated,
// every row must hold one number per row). With requested IDs: the first line is the
// header, each row is the ID before the first tab and the numbers after it, and the
// requested rows and columns are picked; absent IDs are reported on standard error
// and left out. Unreadable or misshapen tables throw FatalInputError.
KinshipWithIds read_text_kinship(const std::string& path, const std::vector<std::string>& ids);

// The row IDs of a text table: the first word of every non-blank line, after a header
// line when the first such line is one. Throws std::runtime_error.
std::vector<std::string> read_text_kinship_ids(const std::string& path);

}  // namespace detail

}  // namespace quennix
