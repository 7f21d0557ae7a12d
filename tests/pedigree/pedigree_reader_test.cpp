// The reader of the dense relationship routes: header line, unknown-parent codes,
// founders, parents-first order and the input errors it stops on.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pedigree/pedigree.h"
#include "test_util.h"

namespace quennix {

namespace {

struct Loaded {
    // Stays default-built when the load throws, so callers check error before they look at it.
    Pedigree ped;
    std::string path;   // the file read
    std::string out;    // standard output of the reader
    std::string log;    // run log contents
    std::string error;  // what() of a thrown runtime_error, empty on success
};

// Writes content to a temporary file, runs the reader on it and gathers what it leaves behind: the
// pedigree, the console text, the log and the message of a runtime_error. Turning the error into
// text lets a table of cases compare failures like any other result.
Loaded load(const std::string& content) {
    testutil::TempDir dir;
    const std::string path = dir.file("ped.txt");
    testutil::write_file(path, content);
    Loaded r;
    r.path = path;
    std::ostringstream captured;
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    {
        Logger log(dir.file("run.log"));
        try {
            r.ped = load_pedigree_from_file(path, log);
        } catch (const std::runtime_error& e) {
            r.error = e.what();
        }
        // Closed before the log file is read back below, and while std::cout is still redirected,
        // so that anything written up to here is captured.
        log.close();
    }
    // captured is local, so std::cout must have its own buffer back before this function returns.
    std::cout.rdbuf(old);
    r.out = captured.str();
    r.log = testutil::read_file(dir.file("run.log"));
    return r;
}

// Any negative position reads as unknown; at() throws for a position past the end instead of
// reading outside ids.
std::string parent_id(const Pedigree& p, std::int32_t pos) { return pos < 0 ? "?" : p.ids.at(pos); }

// "id:sire:dam" per individual in the returned order, '?' for unknown.
std::vector<std::string> described(const Pedigree& p) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < p.ids.size(); ++i)
        rows.push_back(p.ids[i] + ":" + parent_id(p, p.sire[i]) + ":" + parent_id(p, p.dam[i]));
    return rows;
}

// Holds for any accepted pedigree: the arrays run in parallel, index is the exact inverse of ids
// (so no ID occurs twice), and parents stand before their offspring. The size checks come first
// because the loop indexes all the arrays by the same i; a failed ASSERT leaves only this helper,
// not the calling test.
void expect_invariants(const Pedigree& p) {
    ASSERT_EQ(p.sire.size(), p.ids.size());
    ASSERT_EQ(p.dam.size(), p.ids.size());
    ASSERT_EQ(p.index.size(), p.ids.size());
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
        EXPECT_EQ(p.index.at(p.ids[i]), static_cast<std::int32_t>(i));
        // Also true of an unknown parent, whose position is negative, and it rules out an
        // individual being its own parent.
        EXPECT_LT(p.sire[i], static_cast<std::int32_t>(i));
        EXPECT_LT(p.dam[i], static_cast<std::int32_t>(i));
        EXPECT_NE(p.ids[i], "0");
    }
}

using Rows = std::vector<std::string>;

TEST(PedigreeReader, OffspringFirstFileComesOutParentsFirstWithFoundersAdded) {
    const auto r = load("animal sire dam\nE C D\nC A B\nD A B\nF A D\nG E NA\nH 0 F\nI G H\n");
    ASSERT_EQ(r.error, "");
    expect_invariants(r.ped);
    EXPECT_EQ(described(r.ped), (Rows{"A:?:?", "B:?:?", "C:A:B", "D:A:B", "E:C:D", "F:A:D", "G:E:?", "H:?:F",
                                      "I:G:H"}));
    // 7 rows and the 2 added founders make 9 individuals. The distinct sires are C, A, E and G;
    // the distinct dams are D, B, F and H.
    EXPECT_EQ(r.out,
              "Check parents crossover: Pass!\nPedigree includes 9 individuals.\nSire number: 4\nDam number: 4\n"
              "👉 Sorting pedigree.\n");  // the run log also reaches the console
    EXPECT_EQ(r.log, "👉 Sorting pedigree.\n");
}

// The expected lists follow one rule: parents without a row come first, new sires in row order and
// then new dams; the rows follow in file order, each after its own ancestors. For the rows "X na
// ." and "Y - NA" that gives na, -, . and then X, Y.
TEST(PedigreeReader, OrderingCasesFromTheRowLayout) {
    struct Case {
        const char* name;
        std::string content;
        Rows expected;
    };
    const std::vector<Case> cases = {
        {"offspring listed first", "id s d\nC A B\nA 0 0\nB 0 0\n", {"A:?:?", "B:?:?", "C:A:B"}},
        {"first line is always dropped, data or not", "X 0 0\nY 0 0\nZ Y 0\n", {"Y:?:?", "Z:Y:?"}},
        {"a byte-order mark goes with the header line", "\xEF\xBB\xBFid sire dam\r\nC A B\r\n",
         {"A:?:?", "B:?:?", "C:A:B"}},
        {"CRLF line ends and blank lines", "h h h\r\nC A B\r\n\r\n  \t \r\nA 0 0\r\n", {"B:?:?", "A:?:?", "C:A:B"}},
        {"only NA and 0 are unknown; na . - are IDs",
         "h h h\nX na .\nY - NA\n",
         {"na:?:?", "-:?:?", ".:?:?", "X:na:.", "Y:-:?"}},
        {"a '#' line is an ordinary row", "h h h\n#c 0 0\nK #c 0\n", {"#c:?:?", "K:#c:?"}},
        {"rows named 0 or NA are dropped but their parents become founders",
         "h h h\n0 P Q\nNA P Q\nNA R 0\nK 0 0\n",
         {"P:?:?", "R:?:?", "Q:?:?", "K:?:?"}},
        {"a founder used by many offspring is added once; extra fields ignored",
         "h h h\nC S 0 x y\nD S 0\nE S D\n",
         {"S:?:?", "C:S:?", "D:S:?", "E:S:D"}},
        {"sire line emitted before dam line", "h h h\nZ X Y\nX P 0\nY Q 0\n",
         {"P:?:?", "Q:?:?", "X:P:?", "Y:Q:?", "Z:X:Y"}},
    };
    for (const auto& c : cases) {
        const auto r = load(c.content);
        // Stops the whole test at the first case that fails to load, since its pedigree would be
        // empty and the checks below would only add noise.
        ASSERT_EQ(r.error, "") << c.name;
        expect_invariants(r.ped);
        EXPECT_EQ(described(r.ped), c.expected) << c.name;
    }
    // The count after "Pedigree includes " is file rows plus added founders,
    // rows named 0 or NA included.
    EXPECT_NE(load("h h h\n0 P Q\nNA P Q\nNA R 0\nK 0 0\n").out.find("Pedigree includes 7 individuals.\n"),
              std::string::npos);
}

TEST(PedigreeReader, InputErrors) {
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // "@" stands for the file's path
        std::string log;    // expected in the run log (and so on the console)
    };
    const std::string three = "Pedigree needs at least three columns and cannot be empty!";
    const std::string short_row = "Pedigree file @, line ";
    // The contents with a NUL byte pass an explicit length, because a std::string built from a
    // plain literal would end at the first NUL.
    const std::vector<Case> cases = {
        {"header only", "id sire dam\n", three, ""},
        {"empty file", "", three, ""},
        {"blank lines only", "id sire dam\n\n   \n", three, ""},
        {"first row with two fields", "h h h\nA 0\nB 0 0\n",
         short_row + "2 has fewer than three fields (individual, sire, dam).", ""},
        {"later row with one field", "h h h\nA 0 0\n\nB\n",
         short_row + "4 has fewer than three fields (individual, sire, dam).", ""},
        {"NUL byte in a row", std::string("h h h\nA 0 0\nB A\0 0\n", 20),
         short_row + "3 holds a NUL byte; it is not a text pedigree.", ""},
        {"NUL byte in the header line", std::string("h\0h h\nA 0 0\n", 13),
         short_row + "1 holds a NUL byte; it is not a text pedigree.", ""},
        {"duplicate ID", "h h h\nA 0 0\nB A 0\nA 0 0\n", "Program terminated due to duplicate offspring ID.",
         "Duplicate offspring ID found: A\n"},
        {"duplicate after NA mapping is still an ID", "h h h\nX 0 0\nX NA NA\n",
         "Program terminated due to duplicate offspring ID.", "Duplicate offspring ID found: X\n"},
        {"own sire and dam", "h h h\nS 0 0\nC S S\n", "Program terminated due to parents crossover.",
         "Crossover found between parental individuals: S \n"},
        {"sire and dam in different rows", "h h h\nC P Q\nD R P\n", "Program terminated due to parents crossover.",
         "Crossover found between parental individuals: P \n"},
        {"two-individual loop", "h h h\nA B 0\nB A 0\n", "Pedigree loop: individual A is its own ancestor.", ""},
        {"own parent", "h h h\nA A 0\n", "Pedigree loop: individual A is its own ancestor.", ""},
    };
    for (const auto& c : cases) {
        const auto r = load(c.content);
        std::string error = c.error;
        // The path differs on each run, so it is filled in only after the load; messages without
        // "@" stay as they are.
        if (const auto at = error.find('@'); at != std::string::npos) error.replace(at, 1, r.path);
        EXPECT_EQ(r.error, error) << c.name;
        // An empty expected log is found in any text, so those cases test the error message alone.
        EXPECT_NE(r.log.find(c.log), std::string::npos) << c.name << ": " << r.log;
        EXPECT_NE(r.out.find(c.log), std::string::npos) << c.name << ": " << r.out;
    }
    // load() always creates its file, so the missing file needs a direct call to the reader.
    testutil::TempDir dir;
    Logger log(dir.file("run.log"));
    try {
        load_pedigree_from_file(dir.file("absent.txt"), log);
        ADD_FAILURE() << "no error for a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open pedigree file: " + dir.file("absent.txt"));
    }
}

// Triples handed over directly are not refused for a repeated ID as file rows are: the second C
// replaces the first, so its sire becomes T and its dam S. That S is a sire in the replaced triple
// raises no crossover error either.
TEST(PedigreeReader, PrepareUsesTheLaterTripleOfARepeatedId) {
    const Pedigree p = prepare_pedigree({{"S", "0", "0"}, {"T", "0", "0"}, {"C", "S", "0"}, {"C", "T", "S"}});
    expect_invariants(p);
    EXPECT_EQ(described(p), (Rows{"S:?:?", "T:?:?", "C:T:S"}));
}

// An ordering that recursed once per generation would need 100000 nested calls for the first row.
TEST(PedigreeReader, DeepChainDoesNotExhaustTheStack) {
    // 100000 generations listed youngest first: the order must be oldest first.
    std::string content = "id sire dam\n";
    const int n = 100000;
    // Each row names the next older individual as sire, down to g0, which has no row and must be
    // added as a founder; hence n + 1 individuals below.
    for (int i = n; i >= 1; --i) content += "g" + std::to_string(i) + " g" + std::to_string(i - 1) + " 0\n";
    const auto r = load(content);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.ped.ids.size(), static_cast<std::size_t>(n + 1));
    EXPECT_EQ(r.ped.ids.front(), "g0");
    EXPECT_EQ(r.ped.ids.back(), "g" + std::to_string(n));
    // The youngest sits at position n, so its sire g99999 must be at position 99999.
    EXPECT_EQ(r.ped.sire.back(), n - 1);
}

}  // namespace

}  // namespace quennix
