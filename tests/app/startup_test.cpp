#include "app/startup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_util.h"

namespace quennix {

namespace {

TEST(CommandLineCapture, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::vector<std::string> argv;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"quennix"}, "quennix"},
        {{"./bin/quennix", "--out", "my run"}, "./bin/quennix --out \"my run\""},
        {{"q", "a\"b"}, "q \"a\\\"b\""},
        {{"q", "it's"}, "q \"it's\""},
        {{"q", "a\tb"}, "q \"a\tb\""},
        {{"q", "C:\\data\\G.bin"}, "q C:\\data\\G.bin"},
        {{"q", "C:\\my data"}, "q \"C:\\\\my data\""},
        {{"q", "--covar-pos", "3,4", "-1.5e-3", "/x/y.z"}, "q --covar-pos 3,4 -1.5e-3 /x/y.z"},
        {{"q", "", "--reml"}, "q  --reml"},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_command_line(c.argv), c.expected);
}

// The screen width of a banner line: the pictographs take two columns, the
// variation selector none, everything else one.
std::size_t screen_columns(const std::string& line) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        const std::string cp = line.substr(i, len);
        if (len == 1) columns += 1;
        else if (cp != "\xEF\xB8\x8F") columns += 2;
        i += len;
    }
    return columns;
}

TEST(Banner, FourteenFramedLines) {
    std::ostringstream out;
    printDeveloperInfo(out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], std::string(60, '*'));
    EXPECT_EQ(lines[13], std::string(60, '*'));
    EXPECT_EQ(lines[4], "*        🚀  Version: v1.3.1                               *");
    EXPECT_EQ(lines[6].rfind("*        🔗  Homepage: ", 0), 0u);
    EXPECT_EQ(lines[7].rfind("*        📧  Contact: ", 0), 0u);
    EXPECT_EQ(lines[9].rfind("*        👥  Developer: ", 0), 0u);
    // the build-setting lines close in column 60, like the version line
    for (int i : {4, 6, 7, 9}) EXPECT_EQ(screen_columns(lines[i]), 60u) << lines[i];
    for (const auto& line : lines) EXPECT_EQ(line.back(), '*');
}

}  // namespace

}  // namespace quennix
