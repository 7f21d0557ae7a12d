// The sparse inverse files: exact bytes written, round trip, and the reader's
// rules for ID lines, repeated entries and malformed files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "pedigree/ainv.h"
#include "pedigree/sparse_inverse_files.h"
#include "test_util.h"

namespace quennix {

namespace {

// Tests the pair of files that hold a sparse inverse: prefix.inv.id with one ID per line, and
// prefix.inv.bin with a 4-byte count followed by 12-byte entries of row, column and value. Entries
// are packed into bytes and unpacked again by helpers that do not use the program's reader or
// writer, so each side is checked against the layout itself. Writer tests start from inverses
// built from small pedigrees or by hand. Reader tests write hand-made pairs and compare the matrix
// or the exact error text. Row and column are zero-based positions in the ID list.
struct Entry {
    std::int32_t row, col;
    float value;
};

// The count is a separate argument, not entries.size(), so that tests can write files whose count
// disagrees with their content.
std::string entry_bytes(std::int32_t count, const std::vector<Entry>& entries) {
    std::string bytes(4 + 12 * entries.size(), '\0');
    std::memcpy(&bytes[0], &count, 4);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Entry k starts at byte 4 + 12k: entry 1 has its row at 16, column at 20 and value at 24.
        // memcpy is used because these offsets index into a char buffer, not an array of the
        // stored types.
        std::memcpy(&bytes[4 + 12 * k], &entries[k].row, 4);
        std::memcpy(&bytes[8 + 12 * k], &entries[k].col, 4);
        std::memcpy(&bytes[12 + 12 * k], &entries[k].value, 4);
    }
    return bytes;
}

// Goes by the length of the data and skips the leading count, so callers check the count or file
// size themselves. A tail shorter than 12 bytes is dropped.
std::vector<Entry> parse_entries(const std::string& bytes) {
    std::vector<Entry> entries;
    for (std::size_t at = 4; at + 12 <= bytes.size(); at += 12) {
        Entry e;
        std::memcpy(&e.row, &bytes[at], 4);
        std::memcpy(&e.col, &bytes[at + 4], 4);
        std::memcpy(&e.value, &bytes[at + 8], 4);
        entries.push_back(e);
    }
    return entries;
}

// Runs f with standard output captured; returns what it printed.
template <typename F>
std::string quietly(F&& f) {
    std::ostringstream out;
    // std::cout borrows the buffer of a local stream, so the old one must be put back on both
    // exits. If f threw without that, later output would go to a destroyed buffer.
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    try {
        f();
    } catch (...) {
        std::cout.rdbuf(old);
        throw;
    }
    std::cout.rdbuf(old);
    return out.str();
}

// Fills ids with the order of the matrix rows, which save_Ainv_bin_id needs alongside the matrix.
// Parents without a row of their own still become individuals, so one row for C yields A, B and C.
SparseInverseF ainv_of(const std::vector<PedRow>& rows, std::vector<std::string>& ids) {
    SparseInverseF m;
    quietly([&] {
        const PedigreeMap map = normalize_pedigree(rows);
        m = build_Ainv_from_pedigree(map, topo_order_ids(map), ids, std::cout);
    });
    return m;
}

TEST(SparseInverseFiles, WritesIdsAndEntriesColumnByColumn) {
    testutil::TempDir dir;
    std::vector<std::string> ids;
    const SparseInverseF ainv = ainv_of({{"C", "A", "B"}}, ids);
    const std::string prefix = dir.file("ped");
    const std::string out = quietly([&] { save_Ainv_bin_id(ainv, ids, prefix, std::cout); });
    EXPECT_EQ(out, "✓ Saved: " + prefix + ".inv.bin + " + prefix + ".inv.id\n");
    EXPECT_EQ(testutil::read_file(prefix + ".inv.id"), "A\nB\nC\n");
    const std::string bytes = testutil::read_file(prefix + ".inv.bin");
    // Nine entries take 4 + 9 * 12 = 112 bytes. Both triangles are stored, so a full 3 x 3 matrix
    // has nine entries, not six.
    ASSERT_EQ(bytes.size(), 112u);
    std::int32_t count;
    std::memcpy(&count, bytes.data(), 4);
    EXPECT_EQ(count, 9);
    const std::vector<Entry> entries = parse_entries(bytes);
    // Rows rise within a column and columns follow one another, which is the order in which a
    // column-major sparse matrix keeps its elements.
    const std::vector<std::pair<int, int>> positions = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1},
                                                        {2, 1}, {0, 2}, {1, 2}, {2, 2}};
    // C has two unrelated parents, so its diagonal is 2. Each parent gets 1 of its own plus 0.5,
    // the parents share 0.5, and each parent-child entry is -1. All are exact in float, so
    // equality can be tested.
    const std::vector<float> values = {1.5f, 0.5f, -1, 0.5f, 1.5f, -1, -1, -1, 2};
    ASSERT_EQ(entries.size(), positions.size());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(std::make_pair(entries[k].row, entries[k].col), positions[k]) << k;
        EXPECT_EQ(entries[k].value, values[k]) << k;
    }
}

TEST(SparseInverseFiles, RoundTripGivesTheSameIdsAndValues) {
    testutil::TempDir dir;
    std::vector<std::string> ids;
    // Five rows give seven individuals, since A and B occur only as parents. The pedigree also
    // covers a full-sib mating (E), an unknown parent (F) and the same parent on both sides (G).
    const SparseInverseF ainv =
        ainv_of({{"C", "A", "B"}, {"D", "A", "B"}, {"E", "C", "D"}, {"F", "E", "0"}, {"G", "F", "F"}}, ids);
    const std::string prefix = dir.file("rt.inv.bin");  // a suffix-like prefix is used unchanged
    quietly([&] { save_Ainv_bin_id(ainv, ids, prefix, std::cout); });
    EXPECT_TRUE(testutil::fs::exists(prefix + ".inv.bin"));
    SparseMatrixWithIDs back;
    const std::string out = quietly([&] { back = readSparseAinvBin(prefix, std::cout); });
    EXPECT_EQ(back.ids, ids);
    // The reader returns doubles. Widening a float is exact, so the round trip must match without
    // a tolerance.
    EXPECT_EQ(Eigen::MatrixXd(back.matrix), Eigen::MatrixXd(ainv.cast<double>()));
    EXPECT_EQ(out, "Read Ainv(bin): 7x7, nnz=" + std::to_string(ainv.nonZeros()) + "\n");

    // A matrix that is not compressed writes only the used part of each column.
    SparseInverseF loose(2, 2);
    // Reserves four slots in each of two columns and fills one in each, leaving gaps between the
    // used elements.
    loose.reserve(Eigen::VectorXi::Constant(2, 4));
    loose.insert(1, 0) = 3.0f;
    loose.insert(0, 1) = 3.0f;
    // Guards the premise: if the matrix were already compressed, the check below would say nothing
    // about gaps.
    ASSERT_FALSE(loose.isCompressed());
    quietly([&] { save_Ainv_bin_id(loose, {"p", "q"}, prefix, std::cout); });
    const std::vector<Entry> entries = parse_entries(testutil::read_file(prefix + ".inv.bin"));
    ASSERT_EQ(entries.size(), 2u);
    // Two entries take 4 + 2 * 12 = 28 bytes, whereas writing all eight reserved slots would take
    // 100. The earlier, larger file under the same prefix must be replaced, not extended or partly
    // overwritten.
    EXPECT_EQ(testutil::read_file(prefix + ".inv.bin").size(), 4u + 24u);
}

TEST(SparseInverseFiles, ReaderRules) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("m");
    struct Case {
        const char* name;
        std::string ids;
        std::string bin;
        std::vector<std::string> expected_ids;
        Eigen::MatrixXd expected;
        std::string printed;
    };
    Eigen::MatrixXd summed(2, 2);
    // Position (0, 0) occurs twice in its case, as 1.5 and 0.25, and must read back as 1.75. Five
    // stored entries therefore give nnz=4.
    summed << 1.5 + 0.25, -1.0, -1.0, 2.0;
    Eigen::MatrixXd diag = Eigen::MatrixXd::Zero(2, 2);
    diag(0, 0) = 2.0;
    diag(1, 1) = 0.5;
    const std::vector<Case> cases = {
        {"CRLF and blank lines between IDs", "A\r\n\r\nB\r\n\n", entry_bytes(2, {{0, 0, 2.0f}, {1, 1, 0.5f}}),
         {"A", "B"}, diag, "Read Ainv(bin): 2x2, nnz=2\n"},
        {"blanks around an ID are kept", " A\nB \n", entry_bytes(2, {{0, 0, 2.0f}, {1, 1, 0.5f}}), {" A", "B "},
         diag, "Read Ainv(bin): 2x2, nnz=2\n"},
        {"repeated position is summed; count is distinct positions", "A\nB",
         entry_bytes(5, {{0, 0, 1.5f}, {1, 0, -1.0f}, {0, 1, -1.0f}, {0, 0, 0.25f}, {1, 1, 2.0f}}), {"A", "B"},
         summed, "Read Ainv(bin): 2x2, nnz=4\n"},
    };
    for (const auto& c : cases) {
        // All cases share one prefix, so each pair overwrites the one before it.
        testutil::write_file(prefix + ".inv.id", c.ids);
        testutil::write_file(prefix + ".inv.bin", c.bin);
        SparseMatrixWithIDs m;
        const std::string out = quietly([&] { m = readSparseAinvBin(prefix, std::cout); });
        EXPECT_EQ(m.ids, c.expected_ids) << c.name;
        EXPECT_EQ(Eigen::MatrixXd(m.matrix), c.expected) << c.name;
        EXPECT_EQ(out, c.printed) << c.name;
    }
}

TEST(SparseInverseFiles, ReaderRefusesMissingAndMalformedFilesWithStatusOne) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("m");
    const std::string bin = prefix + ".inv.bin", id = prefix + ".inv.id";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        const char* ids;    // nullptr: no ID file
        std::string bytes;  // "<none>": no entry file
        std::string message;
    };
    // Stands for leaving the entry file out altogether. An empty string cannot do that, as it is
    // itself a case: a file that exists with zero bytes.
    const std::string none = "<none>";
    // The messages number entries from 1 but give rows and columns from 0, so "entry 2 has row 2"
    // means the second entry points to a third ID where only two exist. The first two cases also
    // have a zero count, yet the error is about the ID file, so that one is judged first.
    const std::vector<Case> cases = {
        {"no ID file", nullptr, entry_bytes(0, {}),
         "Cannot open " + id + "\nMME based REML need inversed kinship bin file *.inv.id and *.inv.bin\n"},
        {"ID file without IDs", "\n\r\n\n", entry_bytes(0, {}), "Empty id file\n"},
        {"no entry file", "A\n", none, "Cannot open " + bin + "\n"},
        // IDs without entries: a write that never finished, not a matrix of zeros.
        {"zero entries", "A\nB\n", entry_bytes(0, {}),
         "Sparse inverse file " + bin + " holds no entries for the 2 IDs of " + id + "\n"},
        {"empty entry file", "A\nB\n", "", "Sparse inverse file " + bin + " holds no entries for the 2 IDs of " + id + "\n"},
        {"too short for its count", "A\n", "\x01\x00", "Sparse inverse file " + bin +
                                                           " is too short to hold its entry count\n"},
        {"count larger than the file", "A\nB\n", entry_bytes(3, {{0, 0, 1.0f}, {1, 1, 1.0f}}),
         "Sparse inverse file " + bin + " announces 3 entries but holds only 2\n"},
        {"huge count is refused before allocating", "A\n", entry_bytes(std::numeric_limits<std::int32_t>::max(), {}),
         "Sparse inverse file " + bin + " announces 2147483647 entries but holds only 0\n"},
        {"negative count", "A\n", entry_bytes(-1, {}),
         "Sparse inverse file " + bin + " announces a negative number of entries (-1)\n"},
        {"row outside the IDs", "A\nB\n", entry_bytes(2, {{0, 0, 1.0f}, {2, 0, 1.0f}}),
         "Sparse inverse file " + bin + ": entry 2 has row 2 and column 0, outside the 2 IDs of " + id + "\n"},
        {"negative column", "A\nB\n", entry_bytes(1, {{0, -1, 1.0f}}),
         "Sparse inverse file " + bin + ": entry 1 has row 0 and column -1, outside the 2 IDs of " + id + "\n"},
        {"NaN value", "A\n", entry_bytes(1, {{0, 0, nan}}),
         "Sparse inverse file " + bin + ": entry 1 holds a non-finite value\n"},
        {"infinite value", "A\n", entry_bytes(1, {{0, 0, -inf}}),
         "Sparse inverse file " + bin + ": entry 1 holds a non-finite value\n"},
    };
    for (const auto& c : cases) {
        // Both files are removed first because a case may leave one out, and a leftover from the
        // previous case would then be read in its place.
        testutil::fs::remove(id);
        testutil::fs::remove(bin);
        if (c.ids) testutil::write_file(id, c.ids);
        if (c.bytes != none) testutil::write_file(bin, c.bytes);
        try {
            // quietly rethrows, so the error still reaches the handler below after std::cout has
            // been restored.
            quietly([&] { readSparseAinvBin(prefix, std::cout); });
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FatalInputError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            // The error carries the exit status for the program, so it is checked along with the
            // text.
            EXPECT_EQ(e.exit_status(), 1) << c.name;
        }
    }
}

// Files that do not hold one relationship inverse of distinct individuals: each
// refused on reading, naming the file and the ID or byte offset at fault.
TEST(SparseInverseFiles, InconsistentPairsAreRefusedNamingTheFileAndTheId) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("m");
    const std::string bin = prefix + ".inv.bin", id = prefix + ".inv.id";
    // A valid 2 x 2 matrix with each off-diagonal entry stored on both sides, 4 + 4 * 12 = 52
    // bytes long. Most cases below spoil one thing about it.
    const std::vector<Entry> both_triangles = {{0, 0, 2.0f}, {1, 0, -1.0f}, {0, 1, -1.0f}, {1, 1, 2.0f}};
    struct Case {
        const char* name;
        std::string ids;
        std::string bytes;
        std::string message;
    };
    // The offset in a message is where the announced entries end: 52 for a count of 4, and 40 for
    // a count of 3, which leaves one whole 12-byte entry over. For the extra ID C every position
    // is in range, so only the missing diagonal gives the mismatch away.
    const std::vector<Case> cases = {
        {"an ID listed twice", "A\nB\nA\n", entry_bytes(4, both_triangles),
         "ID file " + id + " lists ID A twice (ID 1 and ID 3)"},
        {"bytes after the last entry", "A\nB\n", entry_bytes(4, both_triangles) + "xyz",
         "Sparse inverse file " + bin + " holds 3 bytes after its 4 entries, from offset 52\n"},
        {"a whole entry beyond the count", "A\nB\n", entry_bytes(3, both_triangles),
         "Sparse inverse file " + bin + " holds 12 bytes after its 3 entries, from offset 40\n"},
        {"an off-diagonal entry without its mirror", "A\nB\n",
         entry_bytes(3, {{0, 0, 2.0f}, {1, 0, -1.0f}, {1, 1, 2.0f}}),
         "Sparse inverse file " + bin + ": the entry at row 1 (ID B), column 0 (ID A) has no mirror at row 0, "
         "column 1\n"},
        {"an ID the matrix does not hold", "A\nB\nC\n", entry_bytes(4, both_triangles),
         "Sparse inverse file " + bin + " holds no diagonal entry for ID C (ID 3 of " + id + ")\n"},
        {"a diagonal that is not positive", "A\nB\n",
         entry_bytes(4, {{0, 0, 2.0f}, {1, 0, -1.0f}, {0, 1, -1.0f}, {1, 1, -0.5f}}),
         "Sparse inverse file " + bin + ": the diagonal entry of ID B is -0.5, not positive\n"},
    };
    for (const auto& c : cases) {
        // Each case supplies both files, so overwriting is enough and nothing has to be removed
        // first.
        testutil::write_file(id, c.ids);
        testutil::write_file(bin, c.bytes);
        try {
            quietly([&] { readSparseAinvBin(prefix, std::cout); });
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FatalInputError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
            EXPECT_EQ(e.exit_status(), 1) << c.name;
        }
    }
}

TEST(SparseInverseFiles, WriterRefusesBadArgumentsAndNamesUnwritablePaths) {
    testutil::TempDir dir;
    SparseInverseF m(2, 2);
    m.insert(0, 0) = 1.0f;
    m.insert(1, 1) = 1.0f;
    m.makeCompressed();
    const std::string prefix = dir.file("w");
    // One name for two rows is a caller's mistake and throws std::invalid_argument. The non-finite
    // value below is a fault in the data and throws std::runtime_error.
    EXPECT_THROW(save_Ainv_bin_id(m, {"only one"}, prefix, std::cout), std::invalid_argument);
    // A copy is spoiled, so that m stays valid for the write attempts further down.
    SparseInverseF bad = m;
    bad.coeffRef(1, 1) = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(save_Ainv_bin_id(bad, {"a", "b"}, prefix, std::cout), std::runtime_error);
    // Neither refused call may leave a file behind, so the arguments have to be checked before
    // anything is put in place.
    EXPECT_FALSE(testutil::fs::exists(prefix + ".inv.id"));
    EXPECT_FALSE(testutil::fs::exists(prefix + ".inv.bin"));

    // The writer does not create parent folders. The expected message names the ID file, the first
    // of the pair to fail.
    const std::string missing_dir = dir.file("no/such/dir/w");
    try {
        save_Ainv_bin_id(m, {"a", "b"}, missing_dir, std::cout);
        ADD_FAILURE() << "unwritable prefix accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can not write: " + missing_dir + ".inv.id");
    }
    // The entry file cannot be put in place (a folder with a file in it stands
    // there): the error names it, and the pair is absent, not half written.
    testutil::fs::create_directory(prefix + ".inv.bin");
    // The file inside keeps the folder from being empty, so it can be neither replaced by a rename
    // nor removed as an empty folder.
    testutil::write_file(prefix + ".inv.bin/keep", "x");
    try {
        quietly([&] { save_Ainv_bin_id(m, {"a", "b"}, prefix, std::cout); });
        ADD_FAILURE() << "unwritable entry file accepted";
    } catch (const std::runtime_error& e) {
        // Only the path is looked for, which leaves the rest of the wording open.
        EXPECT_NE(std::string(e.what()).find(prefix + ".inv.bin"), std::string::npos) << e.what();
    }
    // An ID file without its entry file would look like half a pair, so a failure on the second
    // file must leave the first one absent too.
    EXPECT_FALSE(testutil::fs::exists(prefix + ".inv.id"));
    // Temporary files from the failed attempt must be gone as well. The loop looks at the names
    // directly inside the folder, not in subfolders.
    for (const auto& entry : testutil::fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace

}  // namespace quennix
