// The pedigree front end of the sparse-inverse routes: header and comment rules,
// unknown-parent codes, the ID -> parents map and the byte-wise parents-first order.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pedigree/pedigree_rows.h"
#include "test_util.h"

namespace quennix {

namespace {

using Strings = std::vector<std::string>;

// Every call writes its text to ped.txt in a directory of its own and reads it back through the
// real file reader, so cases can't see each other's input. The rows come back by value and don't
// depend on the directory.
std::vector<PedRow> rows_of(const std::string& content) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("ped.txt"), content);
    return read_pedigree_rows(dir.file("ped.txt"));
}

// Flattens rows so that one comparison covers count, order and all three fields. Codes are not
// translated here: a row read as C, NA and a dot becomes "C|NA|.".
Strings joined(const std::vector<PedRow>& rows) {
    Strings out;
    for (const auto& r : rows) out.push_back(r.id + "|" + r.sire + "|" + r.dam);
    return out;
}

// Keeps the text sent to std::cerr next to the order, so a test can also require that ordering a
// sound pedigree prints nothing.
struct Ordered {
    Strings order;
    std::string err;
};

Ordered ordered(const std::vector<PedRow>& rows) {
    std::ostringstream captured;
    // rdbuf does not take ownership, and captured is local to this call. The old buffer therefore
    // has to be put back before the function returns, or std::cerr would point into a destroyed
    // stream.
    std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
    Ordered r;
    r.order = topo_order_ids(normalize_pedigree(rows));
    std::cerr.rdbuf(old);
    r.err = captured.str();
    return r;
}

TEST(PedigreeRows, HeaderCommentAndShortLineRules) {
    struct Case {
        const char* name;
        std::string content;
        Strings rows;
    };
    // The header is looked for on the first line that is neither blank nor a comment, and one
    // known word there is enough: "x father y" is dropped because of its second field. Once a data
    // row has been read, "id sire dam" is an ordinary row. A '#' starts a comment only in column
    // one, so "  #A 0 0" yields the individual "#A".
    const std::vector<Case> cases = {
        {"english header", "animal sire dam\nA 0 0\n", {"A|0|0"}},
        {"header words in any case", "ID Sire DAM\nA 0 0\n", {"A|0|0"}},
        {"one header word is enough", "x father y\nA 0 0\n", {"A|0|0"}},
        {"iid and mother", "IID pa MOTHER\nA 0 0\n", {"A|0|0"}},
        {"chinese header", "个体号 父亲号 母亲号\nA 0 0\n", {"A|0|0"}},
        {"chinese short words", "编号\t父号\t母号\nA 0 0\n", {"A|0|0"}},
        {"no header keeps the first line", "A 0 0\nB A 0\n", {"A|0|0", "B|A|0"}},
        {"header word on a later line is an ID", "A 0 0\nid sire dam\n", {"A|0|0", "id|sire|dam"}},
        {"a line of blanks does not end the header search", "   \t\nanimal sire dam\nA 0 0\n", {"A|0|0"}},
        {"byte-order mark before the header", "\xEF\xBB\xBFID sire dam\nA 0 0\n", {"A|0|0"}},
        {"comments and blank lines", "# comment\n\nanimal sire dam\n#A 0 0\nB 0 0\n", {"B|0|0"}},
        {"a '#' after blanks is data", "  #A 0 0\n", {"#A|0|0"}},
        {"CRLF line ends, extra fields", "animal sire dam\r\nA 0 0 x\r\nB A 0\r\n", {"A|0|0", "B|A|0"}},
        {"tabs and runs of blanks", "A\t\t0   0\n", {"A|0|0"}},
        {"codes kept as written", "C NA .\nD - \"\"\n", {"C|NA|.", "D|-|\"\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(joined(rows_of(c.content)), c.rows) << c.name;
}

TEST(PedigreeRows, ReaderErrors) {
    testutil::TempDir dir;
    const std::string absent = dir.file("absent.txt");
    // ADD_FAILURE records a failure when the reader returns normally; without it a reader that
    // accepted the file would pass the test unnoticed.
    try {
        read_pedigree_rows(absent);
        ADD_FAILURE() << "missing file accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "无法打开系谱文件: " + absent);
    }
    // Headers, comments and blanks leave no rows, so these inputs must fail just like an empty
    // file, with LF and with CRLF line ends.
    for (const std::string content : {"", "animal sire dam\n", "# only\n\n  \n", "ID SIRE DAM\r\n"}) {
        const std::string path = dir.file("ped.txt");
        testutil::write_file(path, content);
        try {
            read_pedigree_rows(path);
            ADD_FAILURE() << "accepted: " << content;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "系谱文件无有效数据: " + path);
        }
    }
    // Rows that would be read with invented parents, and binary bytes.
    struct Bad {
        std::string content;
        std::string message;
    };
    const std::string at = "Pedigree file " + dir.file("bad.txt") + ", line ";
    const Bad bad[] = {
        {"# only\nA B\n", at + "2 has fewer than three fields (individual, sire, dam)."},
        {"x y\nanimal sire dam\nA 0 0\n", at + "1 has fewer than three fields (individual, sire, dam)."},
        {"ID S D\nP1 0 0\nP2 0 0\nX P1\nY X P2\n", at + "4 has fewer than three fields (individual, sire, dam)."},
        {std::string("A 0 0\nB A 0\0\n", 13), at + "2 holds a NUL byte; it is not a text pedigree."},
        {std::string("# c\0mment\nA 0 0\n", 16), at + "1 holds a NUL byte; it is not a text pedigree."},
    };
    for (const Bad& b : bad) {
        testutil::write_file(dir.file("bad.txt"), b.content);
        try {
            read_pedigree_rows(dir.file("bad.txt"));
            ADD_FAILURE() << "accepted: " << b.content;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

TEST(PedigreeRows, LargeFilesKeepTheirRowsAndLineNumbers) {
    // Over a megabyte, so the file is parsed in pieces: the rows, the header and
    // the first error in file order come out as from a single pass.
    testutil::TempDir dir;
    const std::string path = dir.file("big.txt");
    std::string text = "animal sire dam\r\n";
    const int n = 70000;
    // The first two animals are founders; from i = 2 on the sire is animal i - 2, which is why the
    // last row must name n - 3 as its sire.
    for (int i = 0; i < n; ++i) {
        text += "animal_number_" + std::to_string(i) + (i < 2 ? " 0 0" : " animal_number_" + std::to_string(i - 2) + " 0");
        // Whenever i % 1000 is 7 the row ends in CRLF and is followed by a comment and an empty
        // line. That adds 140 lines without data, so row numbers and line numbers drift apart.
        text += i % 1000 == 7 ? "\r\n# a comment\n\n" : "\n";
    }
    testutil::write_file(path, text);
    const std::vector<PedRow> rows = read_pedigree_rows(path);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(rows.front().id, "animal_number_0");
    EXPECT_EQ(rows.back().id, "animal_number_" + std::to_string(n - 1));
    EXPECT_EQ(rows.back().sire, "animal_number_" + std::to_string(n - 3));
    EXPECT_EQ(rows.back().dam, "0");

    // A short row late in the file, and a NUL byte later still.
    std::vector<std::string> lines;
    // Cuts the text after each newline and keeps the newline, so joining the pieces restores the
    // file. The text ends in a newline, so find succeeds on every pass and the last step lands on
    // text.size().
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    lines[61000] = "short row\n";
    lines[65000] = std::string("nul\0 x y\n", 10);
    std::string damaged;
    for (const auto& line : lines) damaged += line;
    testutil::write_file(path, damaged);
    try {
        read_pedigree_rows(path);
        ADD_FAILURE() << "damaged file accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Pedigree file " + path + ", line 61001 has fewer than three fields (individual, sire, dam).");
    }
}

TEST(PedigreeRows, MissingParentCodes) {
    for (const std::string code : {"0", "", "NA", "na", "nan", "NaN", "N/A", "n/a", ".", "-", "missing", "MISSING",
                                   "NULL", "null"})
        EXPECT_TRUE(is_missing_parent(code)) << code;
    // Codes are compared whole and untrimmed: "00", " 0" and "NA " are ordinary IDs. The
    // normalisation test relies on this when it expects a founder called "00".
    for (const std::string code : {"00", " 0", "NA ", "none", "x", "0.0", "--"})
        EXPECT_FALSE(is_missing_parent(code)) << "[" << code << "]";
    for (const std::string word : {"id", "ANIMAL", "Iid", "sire", "Father", "dam", "Mother", "个体号", "动物号", "编号",
                                   "父亲号", "公亲号", "父号", "母亲号", "母号"})
        EXPECT_TRUE(is_pedigree_header_field(word)) << word;
    // Header words also match only as a whole, so "animal_id" or "ids" in the first line does not
    // make it a header.
    for (const std::string word : {"ids", "sires", "animal_id", "个体", ""})
        EXPECT_FALSE(is_pedigree_header_field(word)) << word;
}

TEST(PedigreeRows, NormalisationAddsFoundersAndLaterRowsWin) {
    // C appears twice and the later row replaces both parents, so its dam ends as "." rather than
    // B. B still becomes a founder, because the replaced row named it. An individual may itself be
    // called NA and keeps its row, while NA as a parent of D adds nobody.
    const PedigreeMap map = normalize_pedigree({{"C", "A", "B"},
                                                {"D", "NA", "00"},
                                                {"C", "A", "."},
                                                {"E", "C", "F"},
                                                {"F", "A", "0"},
                                                {"NA", "S", "T"}});
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> expected = {
        {"C", {"A", "."}}, {"D", {"NA", "00"}}, {"E", {"C", "F"}}, {"F", {"A", "0"}}, {"NA", {"S", "T"}},
        {"A", {"0", "0"}}, {"B", {"0", "0"}},   {"00", {"0", "0"}}, {"S", {"0", "0"}}, {"T", {"0", "0"}}};
    // The size check together with the lookups below rules out surplus entries, such as a founder
    // made from a missing code.
    EXPECT_EQ(map.size(), expected.size());
    for (const auto& [id, parents] : expected) {
        ASSERT_EQ(map.count(id), 1u) << id;
        EXPECT_EQ(map.at(id), parents) << id;
    }
}

TEST(PedigreeRows, OrderIsParentsFirstWithTheSmallestReadyIdFirst) {
    struct Case {
        const char* name;
        std::vector<PedRow> rows;
        Strings order;
    };
    // In the second case x and z are ready at the start; taking x frees y, which then goes before
    // z, and a comes last. In the selfing case p counts twice as a parent of k and must release
    // both counts. The three long IDs share their first 16 bytes, so a comparison of a short
    // prefix can't separate them. The byte 0xC3 would sort first if read as a signed char.
    const std::vector<Case> cases = {
        {"numeric-looking IDs sort as strings", {{"2", "0", "0"}, {"10", "0", "0"}, {"1", "0", "0"}},
         {"1", "10", "2"}},
        {"offspring waits for both parents", {{"a", "z", "y"}, {"z", "0", "0"}, {"y", "x", "0"}},
         {"x", "y", "z", "a"}},
        {"selfing counts two edges", {{"k", "p", "p"}, {"b", "0", "0"}}, {"b", "p", "k"}},
        {"missing-code parents and an individual named NA",
         {{"NA", "0", "."}, {"m", "NA", "null"}, {"c", "-", "N/A"}},
         {"NA", "c", "m"}},
        {"a prefix sorts first; bytes compare unsigned",
         {{"ab", "0", "0"}, {"a", "0", "0"}, {"\xC3\xA9", "0", "0"}, {"abcdefghijklmnopq", "0", "0"},
          {"abcdefghijklmnopqr", "0", "0"}, {"abcdefghijklmnopp", "0", "0"}},
         {"a", "ab", "abcdefghijklmnopp", "abcdefghijklmnopq", "abcdefghijklmnopqr", "\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        const Ordered r = ordered(c.rows);
        EXPECT_EQ(r.order, c.order) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(PedigreeRows, AnIndividualThatIsItsOwnAncestorStopsTheOrder) {
    struct Case {
        std::vector<PedRow> rows;
        std::string named;
    };
    // In the last case D, E and F form the loop. C is the smallest ID that can't be placed, but it
    // only descends from the loop, so naming the smallest leftover would give the wrong
    // individual.
    const Case cases[] = {
        {{{"B", "A", "0"}, {"A", "B", "0"}, {"Z", "0", "0"}, {"C", "A", "0"}}, "A"},
        {{{"A", "A", "0"}}, "A"},
        {{{"x", "0", "x"}, {"y", "x", "0"}}, "x"},
        // C waits on the loop A -> B -> C' but is not in it; a member is named.
        {{{"C", "D", "E"}, {"D", "E", "0"}, {"E", "F", "0"}, {"F", "D", "0"}}, "D"},
    };
    for (const Case& c : cases) {
        try {
            topo_order_ids(normalize_pedigree(c.rows));
            ADD_FAILURE() << "loop accepted: " << c.named;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Pedigree loop: individual " + c.named + " is its own ancestor.");
        }
    }
}

TEST(PedigreeRows, OrderDoesNotDependOnRowOrder) {
    std::mt19937 rng(4099);
    std::vector<PedRow> rows;
    for (unsigned i = 0; i < 60; ++i) {
        // Parents are drawn from indices below i, so no loop can arise; sire and dam may coincide,
        // which gives selfing. The first six are founders.
        const std::string s = i < 6 ? "0" : "g" + std::to_string(rng() % i);
        const std::string d = i < 6 ? "0" : "g" + std::to_string(rng() % i);
        rows.push_back({"g" + std::to_string(i), s, d});
    }
    const Strings forward = ordered(rows).order;
    std::vector<PedRow> reversed(rows.rbegin(), rows.rend());
    EXPECT_EQ(ordered(reversed).order, forward);
    // Parents all have rows of their own, so normalisation adds no founders and the order has
    // exactly one entry per row.
    ASSERT_EQ(forward.size(), rows.size());
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < forward.size(); ++i) at[forward[i]] = i;
    for (const auto& r : rows) {
        // "0" has no position in the map, and at() would throw for it.
        if (r.sire != "0") {
            EXPECT_LT(at.at(r.sire), at.at(r.id)) << r.id;
        }
        if (r.dam != "0") {
            EXPECT_LT(at.at(r.dam), at.at(r.id)) << r.id;
        }
    }
}

}  // namespace

}  // namespace quennix
