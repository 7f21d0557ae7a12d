#pragma once
// Opening and closing the program's result files so that a file that cannot be
// written is an error naming its path, never a silent loss reported as "saved".
#include <fstream>
#include <string>

namespace quennix {

// Opens `path` for writing (truncating it) with the classic "C" locale, so digits
// never take a user locale's separators. Throws std::runtime_error with
// `failure_message`, or "Cannot open output file: <path>" when that is empty.
std::ofstream open_result_file(const std::string& path, const std::string& failure_message = "");

// Closes the file and throws std::runtime_error "Failed to write output file: <path>"
// when any write or the close failed.
void close_result_file(std::ofstream& out, const std::string& path);

// True when both paths exist and lead to one file, whatever the spelling
// (relative or absolute, "./", symbolic or hard links).
bool same_existing_file(const std::string& a, const std::string& b);

}  // namespace quennix
