#pragma once
// Readers of the dense relationship-matrix files (binary pair and text table, as
// written by genotype/kinship_files.h).
//
// A kinship path may be the base name of a binary pair, the .bin file itself or a
// text table. The form is decided from the file name's own extension (the last path
// component; directory names never count): ".txt" is text, ".bin" is the binary pair
// of the name without it; otherwise the name is a base when name.bin and name.id both
// exist, and a text table (or name.kinship.txt) when not. Every reader applies this
// one rule, so the IDs reader and the single- and double-precision readers always
// read the same file.
//
// With requested IDs the result holds exactly the requested IDs that the file has, in
// the order of the request (an ID requested twice is there twice); without, the whole
// file in file order. Row and column k of the matrix belong to ID k.
//
// Failures of the binary route and of the IDs reader are std::runtime_error; the text
// route throws FatalInputError (core/errors.h), which ends the run with
// status 1. Progress lines and the IDs a request names but the file lacks go to
// `notes` (standard error in a run, never the run log).
#include <Eigen/Dense>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quennix {

using KinshipWithIds = std::pair<Eigen::MatrixXd, std::vector<std::string>>;
using KinshipWithIdsF = std::pair<Eigen::MatrixXf, std::vector<std::string>>;

// True when `path` names an existing binary pair; `base` receives its base name.
bool resolve_binary_kinship_base(const std::string& path, std::string& base);

// IDs of a .id file: carriage returns and line feeds removed, empty lines skipped,
// everything else (blanks included) kept as the ID. An ID listed twice is
// refused (FatalInputError naming the file and the ID).
std::vector<std::string> read_id_file_or_throw(const std::string& path);

// The IDs of a kinship matrix in matrix order, without reading its values.
std::vector<std::string> read_kinship_ids_auto(std::ostream& notes, const std::string& path);

// `verbose` adds the line naming the form found.
KinshipWithIds read_kinship_auto(std::ostream& notes, const std::string& path,
                                 const std::vector<std::string>& ids = {}, bool verbose = true);

// Reads a binary pair straight into single precision (no double-precision copy is
// ever made); any other form goes through read_kinship_auto and is rounded.
KinshipWithIdsF read_kinship_auto_float(std::ostream& notes, const std::string& path,
                                        const std::vector<std::string>& ids = {});

}  // namespace quennix
