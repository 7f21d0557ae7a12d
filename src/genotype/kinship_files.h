#pragma once
// Writers of the dense relationship-matrix files.
//
// Binary pair for a base name B: B.bin holds the lower triangle with the diagonal,
// row by row (row i gives K(i,0) ... K(i,i)), as raw little-endian float32 values with
// no header, n(n+1)/2 values in all; B.id holds one ID per line, in row order.
// Text form: a header line (a tab, then the IDs joined by tabs), then one line per row:
// the ID and, tab-separated, the n values with four decimals. Both forms are written
// from the lower triangle alone, so the files are symmetric whatever the upper
// triangle in memory holds.
//
// Every writer validates its arguments before it opens a file (so a bad call never
// truncates an existing file) and checks the stream after writing and after closing;
// a failed write is thrown as a runtime error naming the path.
#include <Eigen/Dense>
#include <ostream>
#include <string>
#include <vector>

#include "core/run_log.h"

namespace quennix {

// Writes base.bin and base.id; prints "GRM written: ..." to `out` (standard
// output in a run). Invalid arguments are std::invalid_argument, failed writes
// std::runtime_error.
void WriteGRMBin(const std::string& base, const Eigen::Ref<const Eigen::MatrixXf>& K,
                 const std::vector<std::string>& ids, std::ostream& out);

// Writes the text form to `path`.
void write_kinship_matrix(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids,
                          const std::string& path);

// The binary pair, then with `also_text` the text form at base + ".txt"; progress
// lines go to console.err, the "GRM written: " line to console.out. A failed
// binary write means no text file is written.
void write_kinship_smart(const Eigen::Ref<const Eigen::MatrixXf>& K, const std::vector<std::string>& ids,
                         const std::string& base, bool also_text, const ConsoleStreams& console);

}  // namespace quennix
