// The text route of read_kinship_auto and the text branch of read_kinship_ids_auto.
#include <gtest/gtest.h>

#include <iostream>

#include "genotype/kinship_read.h"
#include "genotype/kinship_test_files.h"
#include "core/errors.h"
#include "test_util.h"

namespace quennix {

namespace {

// Outcome of one read. ok turns true only after the reader has returned, fatal and status are
// filled only when it threw FatalInputError, and err is filled on both paths.
struct Read {
    bool ok = false;
    KinshipWithIds result;
    std::string fatal;  // FatalInputError text
    int status = 0;
    std::string err;    // standard error
};

// Full read when ids is empty, otherwise a subset read in the requested order. The reader is
// handed std::cerr as its message stream while standard error is captured, so what it reports ends
// up in err instead of the test output.
Read read_text(const std::string& path, const std::vector<std::string>& ids = {}) {
    Read r;
    testing::internal::CaptureStderr();
    try {
        r.result = read_kinship_auto(std::cerr, path, ids, false);
        // Stays after the call: a throw skips it, and ok keeps its false.
        r.ok = true;
    } catch (const FatalInputError& e) {
        r.fatal = e.what();
        r.status = e.exit_status();
    }
    // Placed behind the catch so that the capture ends whether the read succeeded or was refused.
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Builds a dense matrix from nested braces. The column count comes from the first row, so there
// must be at least one row and none may be longer than the first. For example mat({{1, 0.5},
// {0.25, 2}}) has 0.5 at (0,1) and 0.25 at (1,0).
Eigen::MatrixXd mat(std::initializer_list<std::initializer_list<double>> rows) {
    Eigen::MatrixXd K(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
    Eigen::Index i = 0;
    for (const auto& row : rows) {
        Eigen::Index j = 0;
        for (double v : row) K(i, j++) = v;
        ++i;
    }
    return K;
}

// A read either succeeds with the expected IDs and matrix or ends with the expected
// fatal message and status 1.
void expect_outcome(const char* name, const Read& r, const std::vector<std::string>& ids, const Eigen::MatrixXd& K,
                    const std::string& fatal) {
    if (fatal.empty()) {
        // A failed ASSERT returns from this helper only. The caller's loop goes on with its next
        // case, and the IDs and matrix of a failed read are not compared.
        ASSERT_TRUE(r.ok) << name << ": " << r.fatal;
        EXPECT_EQ(r.result.second, ids) << name;
        // Exact equality is intended: the table values (0.125, 0.25, 0.5, 1, 1.5, 2, 3) are sums
        // of powers of two, so parsing them leaves no rounding error to tolerate.
        EXPECT_EQ(r.result.first, K) << name;
    } else {
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.fatal, fatal) << name;
        EXPECT_EQ(r.status, 1) << name;
    }
}

// First line of a two-line message; the cases append the second. Rows there are numbered from 0
// among the data rows, and the expected column count is the number of rows kept.
const std::string kNotSquare = "❎ Error: Kinship matrix is not square!\n";

// Full reads (no IDs requested) of hand-made tables.
TEST(KinshipTextRead, FullReadTables) {
    testutil::TempDir dir;
    // The two off-diagonal values differ, so a reader that mirrored one triangle or swapped rows
    // and columns would fail.
    const Eigen::MatrixXd asym = mat({{1, 0.5}, {0.25, 2}});
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> ids;  // empty: a fatal error is expected
        Eigen::MatrixXd K;
        std::string fatal;
    };
    // A row's numbers end at the first field that is not a finite number, and a row without a
    // leading number is dropped. In the NA case B goes, A and C remain, and row 0 with its 3
    // values fails against 2 rows. In the nan case A keeps 1 value against 2 rows. A header taken
    // as data counts too: "1 2" becomes row 0 with one value, against 3 rows.
    const std::vector<Case> cases = {
        {"own form, asymmetric kept", "\tA\tB\nA\t1.0000\t0.5000\nB\t0.2500\t2.0000\n", {"A", "B"}, asym, ""},
        {"no header", "A 1 0.5\nB 0.25 2\n", {"A", "B"}, asym, ""},
        {"blank lines, CR LF, ID header", "\r\n  \nID\tA\tB\r\nA\t1\t0.5\r\n\r\nB\t0.25\t2\r\n\n", {"A", "B"}, asym, ""},
        {"IID header, blanks", "IID A B\nA  1   +0.5\nB 2.5e-1 2e0\n", {"A", "B"}, asym, ""},
        {"Sample header", "Sample\tA\tB\nA\t1\t0.5\nB\t0.25\t2\n", {"A", "B"}, asym, ""},
        {"other word header, non-numeric", "name\tx\ty\nA\t1\t0.5\nB\t0.25\t2\n", {"A", "B"}, asym, ""},
        {"lower-case id is data", "id 1 0.5\nB 0.25 2\n", {"id", "B"}, asym, ""},
        {"trailing junk ignored", "A 1 0.5 # note\nB 0.25 2 x 7\n", {"A", "B"}, asym, ""},
        {"numeric header without tab", "1 2\nA 1 0.5\nB 0.25 2\n", {}, {}, kNotSquare + "   Row 0 has 1 columns, expected 3"},
        {"NA row dropped", "A 1 0.5 0\nB NA 1 0\nC 0 0 1\n", {}, {}, kNotSquare + "   Row 0 has 3 columns, expected 2"},
        {"short second row", "A 1 0 0\nB 0 1\nC 0 0 1\n", {}, {}, kNotSquare + "   Row 1 has 2 columns, expected 3"},
        {"non-finite is not a number", "A 1 nan\nB 0 1\n", {}, {}, kNotSquare + "   Row 0 has 1 columns, expected 2"},
        {"infinity is not a number", "A 1 0\nB inf 1\n", {}, {}, kNotSquare + "   Row 0 has 2 columns, expected 1"},
        {"no data", "ID A B\n\n", {}, {}, "❎ Error: No kinship data found in file."},
        {"empty file", "", {}, {}, "❎ Error: No kinship data found in file."},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("k.txt");
        testutil::write_file(path, c.content);
        expect_outcome(c.name, read_text(path), c.ids, c.K, c.fatal);
    }
}

// Subset reads take the rows of the full read (one header rule for the full, the
// subset and the ID reads), and every row must hold one number per row.
TEST(KinshipTextRead, SubsetReadTables) {
    testutil::TempDir dir;
    // Symmetric, with six different values in its triangle, so a wrongly picked row or column
    // shows. Requesting C, A must give 3 and 1 on the diagonal and 0.25 beside it.
    const std::string own = "\tA\tB\tC\nA\t1\t0.5\t0.25\nB\t0.5\t2\t0.125\nC\t0.25\t0.125\t3\n";
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> request;
        std::vector<std::string> ids;
        Eigen::MatrixXd K;
        std::string fatal;
        std::string err;
    };
    // The result follows the request, not the file: B asked twice gives a 2 x 2 matrix filled with
    // B's diagonal 2, and an absent X shrinks the result to the IDs found.
    const std::vector<Case> cases = {
        {"reordered", own, {"C", "A"}, {"C", "A"}, mat({{3, 0.25}, {0.25, 1}}), "", ""},
        {"repeated", own, {"B", "B"}, {"B", "B"}, mat({{2, 2}, {2, 2}}), "", ""},
        {"absent reported", own, {"X", "B"}, {"B"}, mat({{2}}), "", "Sample ID X not found in kinship data.\n"},
        {"asymmetric kept", "ID\tA\tB\nA\t1\t0.5\nB\t0.25\t2\n", {"A", "B"}, {"A", "B"}, mat({{1, 0.5}, {0.25, 2}}), "", ""},
        {"CR LF and blank lines", "\tA\tB\r\n\r\nA\t1\t0.5\r\n\nB\t0.5\t2\r\n\r\n", {"B", "A"}, {"B", "A"},
         mat({{2, 0.5}, {0.5, 1}}), "", ""},
        {"short row", "\tA\tB\tC\nA\t1\t0.5\t0.25\nB\t0.5\nC\t0.25\t0.125\t3\n", {"C", "B"}, {}, {},
         kNotSquare + "   Row 1 has 1 columns, expected 3", ""},
        // Without a header every row is a row, as in the full read: never one short.
        {"no header", "A\t1\t0.5\nB\t0.5\t2\n", {"B", "A"}, {"B", "A"}, mat({{2, 0.5}, {0.5, 1}}), "", ""},
        {"blank-separated", "ID A B\nA 1 0.5\nB 0.5 2\n", {"A"}, {"A"}, mat({{1}}), "", ""},
        {"word header", "name\tx\ty\nA\t1\t0.5\nB\t0.5\t2\n", {"B"}, {"B"}, mat({{2}}), "", ""},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("k.txt");
        testutil::write_file(path, c.content);
        const Read r = read_text(path, c.request);
        // Compared in every case, so an empty expectation also proves that nothing was printed.
        // The short row's text must come through the exception alone.
        EXPECT_EQ(r.err, c.err) << c.name;
        expect_outcome(c.name, r, c.ids, c.K, c.fatal);
    }
}

TEST(KinshipTextRead, OpeningFallsBackToKinshipTxt) {
    testutil::TempDir dir;
    // Only G.kinship.txt exists, so the read of plain G can succeed only by trying that suffix.
    testutil::write_file(dir.file("G.kinship.txt"), "\tA\nA\t1.5\n");
    const Read found = read_text(dir.file("G"));
    ASSERT_TRUE(found.ok) << found.fatal;
    EXPECT_EQ(found.result.first, mat({{1.5}}));

    const Read missing = read_text(dir.file("H.txt"), {"A"});
    EXPECT_EQ(missing.fatal, "Could not open the kinship file: " + dir.file("H.txt") + ".bin/id or .kinship.txt");
    EXPECT_EQ(missing.status, 1);
}

TEST(KinshipTextRead, IdsOnlyReader) {
    testutil::TempDir dir;
    struct Case {
        std::string content;
        std::vector<std::string> ids;
    };
    // The first column of the data rows is expected, under the same header rule as the matrix
    // reads: "name x y" is skipped because no numbers follow the word, while "id 1 0" is kept as a
    // sample called id.
    const Case cases[] = {
        {"\tA\tB\nA\t1\t0\nB\t0\t1\n", {"A", "B"}},
        {"\r\n\nIID A B\r\nA 1 0\r\n \t \nB 0 1\r\n", {"A", "B"}},
        {"Sample A\nA 1\n", {"A"}},
        {"A 1 0\nB 0 1\n", {"A", "B"}},
        {"id 1 0\nB 0 1\n", {"id", "B"}},
        {"name\tx\ty\nA\t1\t0.5\nB\t0.5\t2\n", {"A", "B"}},
    };
    for (const auto& c : cases) {
        testutil::write_file(dir.file("k.txt"), c.content);
        EXPECT_EQ(read_kinship_ids_auto(std::cerr, dir.file("k.txt")), c.ids) << c.content;
    }
    // A header with no rows below it is an error, not an empty list. If the call returned
    // normally, thrown_message would give its "<nothing thrown>" text and the comparison would
    // fail.
    testutil::write_file(dir.file("k.txt"), "ID A B\n\n");
    EXPECT_EQ(kintest::thrown_message([&] { read_kinship_ids_auto(std::cerr, dir.file("k.txt")); }),
              "No IDs found in kinship file: " + dir.file("k.txt"));
    EXPECT_EQ(kintest::thrown_message([&] { read_kinship_ids_auto(std::cerr, dir.file("none")); }),
              "Cannot open kinship file for IDs: " + dir.file("none"));
}

}  // namespace

}  // namespace quennix
