#pragma once
// The report of one multi-component variance fit: a result block in the run
// log, the result file (prefix + ".multi_component.txt", or
// ".variance_components.txt" for one kernel) and the iteration trace (prefix +
// ".iteration.csv"), written as one set: both complete, or neither.
#include <ostream>
#include <string>

#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

// The result file's path for a fit with K kernels.
std::string multi_component_result_path(const std::string& prefix, int K);
// A component name as a column name of the trace and EBV files: "G" when
// empty, every byte that is not an ASCII letter, digit or "_" replaced by "_".
std::string multi_reml_column_name(std::string name);

// prefix + ".iteration.csv".
std::string multi_reml_iteration_trace_path(const std::string& prefix);

// Writes the log block, the result file and (when the fit has a trace) the
// iteration trace, then logs where they were saved. A fit without a trace
// removes an older trace file under the prefix, so the files on disk always
// belong to one run. Throws std::runtime_error naming the path when a file
// cannot be written or moved into place (nothing is then left half written).
void writeMultiComponentResults(const MultiComponentREMLResult& result, const std::string& prefix, Logger& logger);

// The iteration trace alone (the repeatability and maternal reports): nothing
// for an empty trace or sigma; otherwise the file, then "✓ Iteration trace
// saved to: " in the log. Throws as above.
void write_multi_reml_iteration_trace_csv(const MultiComponentREMLResult& result, const std::string& prefix,
                                          Logger& logger);

// The trace as comma-separated text: header (the record fields, one column per
// kernel named after its component with every byte that is not an ASCII
// letter, digit or "_" replaced by "_", and "Residual") and one row per record,
// numbers with 12 significant digits.
void write_multi_reml_trace_rows(std::ostream& out, const MultiComponentREMLResult& result);

}  // namespace quennix
