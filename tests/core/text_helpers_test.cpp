// The shared text helpers every reader uses: field splitting, the byte-order
// mark, ID positions and number text.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/id_positions.h"
#include "core/number_text.h"
#include "core/text_fields.h"

namespace quennix {

namespace {

TEST(TextFields, SplitsAtAnyRunOfCWhiteSpace) {
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    };
    // Space, tab, newline, vertical tab, form feed and carriage return all separate. A run counts
    // once and edges add no empty field, so the fourth line gives seven fields and loses its
    // trailing \r.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n\v\f", {}},
        {"a", {"a"}},
        {"  1 fid\tiid \t0 0  1 -9\r", {"1", "fid", "iid", "0", "0", "1", "-9"}},
        {"x\xC2\xA0y", {"x\xC2\xA0y"}},  // a UTF-8 no-break space is not a separator
    };
    // Starts non-empty and is reused for each case: the empty line passes only if split_whitespace
    // drops what the vector held before.
    std::vector<std::string> fields = {"stale"};
    for (const Case& c : cases) {
        split_whitespace(c.line, fields);
        EXPECT_EQ(fields, c.fields) << c.line;
    }
}

TEST(TextFields, StripsOnlyALeadingByteOrderMark) {
    struct Case {
        std::string line, stripped;
        bool had;
    };
    // The mark's literal is kept apart from "A1 B2" because a hex escape takes every hex digit
    // after it and would swallow the A. Two of the three bytes are not a mark and stay.
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF" "A1 B2", "A1 B2", true},
        {"\xEF\xBB\xBF", "", true},
        {"A1\xEF\xBB\xBF", "A1\xEF\xBB\xBF", false},
        {"\xEF\xBB", "\xEF\xBB", false},
        {"", "", false},
    };
    // Copied per case, since strip_utf8_bom edits its argument in place and the table is const.
    for (Case c : cases) {
        EXPECT_EQ(strip_utf8_bom(c.line), c.had);
        EXPECT_EQ(c.line, c.stripped);
    }
}

TEST(IdPositions, UniqueListsRejectARepeatedIdAndLastWinsKeepsTheLastRow) {
    const std::vector<std::string> ids = {"a", "b", "c", "b"};
    try {
        unique_id_positions(ids, "genotype IDs");
        FAIL() << "a repeated ID was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Duplicate ID in genotype IDs: b");
    }
    // Positions count from 0. The second b, at 3, replaces the one at 1, so four rows leave three
    // entries.
    const IdPositions last = last_id_positions(ids);
    EXPECT_EQ(last.size(), 3u);
    EXPECT_EQ(last.at("a"), 0);
    EXPECT_EQ(last.at("b"), 3);
    const IdPositions unique = unique_id_positions({"x", "y"}, "list");
    EXPECT_EQ(unique.at("y"), 1);
}

TEST(NumberText, MatchesPrintfInTheCLocaleWhateverTheProcessLocale) {
    const double values[] = {0.0, -0.0, 1.0, 0.05, 1e-7, 123456.0, 1234567.0, 2.5e300, -3.14159265};
    // A null locale only queries. The returned string may be overwritten by the next setlocale
    // call, hence the copy.
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved_locale = saved ? saved : "C";
    std::setlocale(LC_NUMERIC, "C");
    std::vector<std::string> expected_g, expected_f;
    for (double x : values) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "%g", x);
        expected_g.push_back(buffer);
        std::snprintf(buffer, sizeof buffer, "%.4f", x);
        expected_f.push_back(buffer);
    }
    // A locale with a decimal comma, where the machine has one, must change nothing.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // If the locale is not installed, setlocale leaves "C" in force and the loop repeats the
    // comparison there.
    for (std::size_t k = 0; k < std::size(values); ++k) {
        EXPECT_EQ(number_text(values[k]), expected_g[k]);
        std::string appended = "x=";
        append_fixed_text(appended, values[k], 4);
        EXPECT_EQ(appended, "x=" + expected_f[k]);
    }
    // The locale belongs to the whole process, so later tests would inherit the change.
    std::setlocale(LC_NUMERIC, saved_locale.c_str());
}

}  // namespace

}  // namespace quennix
