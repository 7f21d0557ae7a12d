#pragma once
// Opening and closing the program's result files so that a file that cannot be
// written is an error naming its path, never a silent loss reported as "saved".
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quennix {

// Opens `path` for writing (truncating it) with the classic "C" locale, so digits
// never take a user locale's separators. Throws std::runtime_error with
// `failure_message`, or "Cannot open output file: <path>" when that is empty.
std::ofstream open_result_file(const std::string& path, const std::string& failure_message = "");

// Closes the file and throws std::runtime_error "Failed to write output file: <path>"
// when any write or the close failed.
void close_result_file(std::ofstream& out, const std::string& path);

// Files written as one set (a matrix and its ID list, a pair of inverse files, the
// results of one run): each is written under a temporary name in its own folder and
// moved into place by commit() only when every file of the set is complete and
// closed. Until then nothing under the final names changes; a set that is never
// committed (an error, an exception) removes its temporaries. commit() first
// removes older files under the set's names, then renames, so an interrupted run
// leaves either the complete new set, nothing, or part of the new set with a file
// missing: never new files beside an older run's.
class OutputSet {
public:
    OutputSet() = default;
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();

    // Opens the temporary for `path` (truncating, classic "C" locale). Throws
    // std::runtime_error with `failure_message`, or "Cannot open output file: <path>"
    // when that is empty, also when something other than a regular file (a folder,
    // a FIFO, a device) stands under the name.
    std::ofstream& open(const std::string& path, std::ios::openmode mode = std::ios::out,
                        const std::string& failure_message = "");

    // Closes every file, checks it was fully written ("Failed to write output file:
    // <path>"), then moves the set into place ("Cannot move output file into place:
    // <path>"). On any failure the temporaries are removed.
    void commit();

    // Removes the temporaries without touching the final names.
    void discard() noexcept;

private:
    struct Entry {
        std::string final_path;
        std::string temp_path;
        std::unique_ptr<std::ofstream> out;
    };
    std::vector<Entry> entries_;
};

// True when both paths exist and lead to one file, whatever the spelling
// (relative or absolute, "./", symbolic or hard links).
bool same_existing_file(const std::string& a, const std::string& b);

}  // namespace quennix
