/*
 * Drives OutputSet through real files in a temporary folder. Text goes into the streams that open
 * returns, and commit puts the files under their final names; discard, an exception or the end of
 * the set's life drops them instead. The tests then look at the final names and count the regular
 * files, so a leftover temporary shows up as an extra one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "core/output_file.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

// Adds 1 for each regular file directly in the folder. Subfolders, FIFOs and links to devices add
// 0, which lets OnlyARegularFileIsReplaced expect 0 with all three present.
std::size_t files_in(const TempDir& dir) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) n += entry.is_regular_file();
    return n;
}

TEST(OutputSet, CommitMovesEveryFileIntoPlaceAndLeavesNoTemporaries) {
    TempDir dir;
    // Only R.id exists beforehand, so the commit has to replace one file and create the other.
    write_file(dir.file("R.id"), "old ids\n");
    OutputSet set;
    set.open(dir.file("R.bin"), std::ios::binary) << "matrix";
    set.open(dir.file("R.id")) << "A\nB\n";
    // Before the commit the final names still hold what an earlier run left.
    EXPECT_FALSE(std::filesystem::exists(dir.file("R.bin")));
    EXPECT_EQ(read_file(dir.file("R.id")), "old ids\n");
    set.commit();
    EXPECT_EQ(read_file(dir.file("R.bin")), "matrix");
    EXPECT_EQ(read_file(dir.file("R.id")), "A\nB\n");
    EXPECT_EQ(files_in(dir), 2u);
}

TEST(OutputSet, AnUncommittedSetLeavesTheOlderFilesAsTheyWere) {
    TempDir dir;
    write_file(dir.file("R.bin"), "old matrix");
    write_file(dir.file("R.id"), "old ids\n");
    try {
        // Declared inside the try block so that the throw destroys it before the checks below; its
        // destructor alone must clean up.
        OutputSet set;
        set.open(dir.file("R.bin")) << "new matrix";
        set.open(dir.file("R.id")) << "new";
        throw std::runtime_error("the run failed half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(dir.file("R.bin")), "old matrix");
    EXPECT_EQ(read_file(dir.file("R.id")), "old ids\n");
    EXPECT_EQ(files_in(dir), 2u);
}

TEST(OutputSet, AFileThatCannotBeOpenedIsAnErrorNamingItsPathAndTheSetIsDiscarded) {
    TempDir dir;
    OutputSet set;
    set.open(dir.file("R.bin")) << "x";
    const std::string missing = dir.file("no_such_folder/R.id");
    try {
        set.open(missing);
        FAIL() << "opening in a missing folder succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open output file: " + missing);
    }
    // The set outlives the try block, so its destructor has not run yet and the count of 0 depends
    // on discard.
    set.discard();
    EXPECT_EQ(files_in(dir), 0u);
}

// A folder, a FIFO or a device under an output's name is refused at the open and
// stays as it was: the set is never renamed over it.
TEST(OutputSet, OnlyARegularFileIsReplaced) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    // Opening a FIFO for writing normally waits for a reader, so the refusal has to come before
    // such an open or the test would hang.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/null", dir.file("device"));
    for (const char* name : {"folder", "fifo", "device"}) {
        OutputSet set;
        set.open(dir.file("other")) << "x";
        try {
            set.open(dir.file(name)) << "x";
            ADD_FAILURE() << name << " was opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot open output file: " + dir.file(name));
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo")));
    EXPECT_TRUE(std::filesystem::is_character_file(dir.file("device")));
    EXPECT_EQ(files_in(dir), 0u);
}

// A disk that fills while the set is written: the error names the file that did
// not fit, the older set stays, no temporary is left.
TEST(OutputSet, AFullDiskIsAnErrorAndTheOlderSetStays) {
    TempDir dir;
    write_file(dir.file("R.bin"), "old matrix");
    write_file(dir.file("R.id"), "old ids\n");
    try {
        // Declared before the set, so the limit still holds while the set is destroyed. The 4
        // bytes of R.id fit in 64, the 4096 of R.bin do not; commit must therefore find the
        // failure before it moves R.id.
        const testutil::FileSizeLimit full(64);
        OutputSet set;
        set.open(dir.file("R.id")) << "A\nB\n";
        set.open(dir.file("R.bin"), std::ios::binary) << std::string(4096, 'x');
        set.commit();
        ADD_FAILURE() << "a set that did not fit was committed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write output file: " + dir.file("R.bin"));
    }
    EXPECT_EQ(read_file(dir.file("R.bin")), "old matrix");
    EXPECT_EQ(read_file(dir.file("R.id")), "old ids\n");
    EXPECT_EQ(files_in(dir), 2u);
}

TEST(OutputSet, AFailedWriteIsAnErrorNamingTheFinalPathAndNothingIsMoved) {
    TempDir dir;
    OutputSet set;
    std::ofstream& out = set.open(dir.file("R.txt"));
    out << "x";
    out.setstate(std::ios::badbit);  // as a failed write leaves the stream
    try {
        set.commit();
        FAIL() << "a failed write was committed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to write output file: " + dir.file("R.txt"));
    }
    // No discard was called and the set is still alive, so commit itself must have removed the
    // temporary before throwing.
    EXPECT_EQ(files_in(dir), 0u);
}

}  // namespace
}  // namespace quennix
