#include "app/startup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace quennix {

namespace {

// The spin counts the OpenMP runtime reports (OMP_DISPLAY_ENV=verbose) in the
// order it reports them: once per start of the program.
std::vector<std::string> reported_spin_counts(const std::string& err) {
    std::vector<std::string> counts;
    const std::string key = "GOMP_SPINCOUNT = '";
    for (std::size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
        const std::size_t from = at + key.size();
        counts.push_back(err.substr(from, err.find('\'', from) - from));
    }
    return counts;
}

// With none in the environment the program restarts itself with a wait of its
// own: passive (spin count 0) on one thread, a short spin on several; a policy
// or spin count of the user's is kept, without restart.
TEST(OpenMPWaitPolicy, PassiveUnlessTheEnvironmentSetsOne) {
    struct Case {
        std::vector<std::string> env;
        std::size_t starts;
        std::string spin_count;  // the one the run works with
    };
    const std::vector<Case> cases = {
        {{}, 2, "0"},
        {{"OMP_WAIT_POLICY=active"}, 1, "30000000000"},
        {{"OMP_WAIT_POLICY=passive"}, 1, "0"},
        {{"GOMP_SPINCOUNT=5000"}, 1, "5000"},
    };
    testutil::TempDir dir;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT", "OMP_DISPLAY_ENV=verbose"};
        args.insert(args.end(), c.env.begin(), c.env.end());
        args.push_back(QUENNIX_BIN);
        const auto r = testutil::run_program("/usr/bin/env", args, dir.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> counts = reported_spin_counts(r.err);
        const std::string name = c.env.empty() ? "none" : c.env[0];
        EXPECT_EQ(counts.size(), c.starts) << name;
        EXPECT_EQ(counts.empty() ? "" : counts.back(), c.spin_count) << name;
        EXPECT_NE(r.out.find("================ Quennix Help ================"), std::string::npos);
    }
}

// Several threads: the spin count chosen for the machine as it is, after one
// restart; the count follows the idle cores, and --threads is read as the
// driver reads it (the last one, a whole number).
TEST(OpenMPWaitPolicy, SeveralThreadsSpinBrieflyByTheIdleCores) {
    testutil::TempDir dir;
    const auto r = testutil::run_program(
        "/usr/bin/env", {"-u", "OMP_WAIT_POLICY", "-u", "GOMP_SPINCOUNT", "OMP_DISPLAY_ENV=verbose", QUENNIX_BIN,
                         "--threads", "4", "--help"},
        dir.path().string());
    const std::vector<std::string> counts = reported_spin_counts(r.err);
    ASSERT_EQ(counts.size(), 2u) << r.err;
    EXPECT_TRUE(counts.back() == OPENMP_SPIN_IDLE || counts.back() == OPENMP_SPIN_BUSY) << counts.back();

    struct Case {
        int threads;
        double idle;
        const char* spin;
    };
    const Case cases[] = {{1, 12.0, nullptr}, {8, 12.0, OPENMP_SPIN_IDLE}, {8, 7.6, OPENMP_SPIN_IDLE},
                          {8, 7.4, OPENMP_SPIN_BUSY}, {8, 0.0, OPENMP_SPIN_BUSY}, {4, -1.0, OPENMP_SPIN_IDLE}};
    for (const Case& c : cases) EXPECT_STREQ(openmp_spin_count(c.threads, c.idle), c.spin) << c.threads << " " << c.idle;

    struct Args {
        std::vector<std::string> args;
        int threads;
    };
    const std::vector<Args> lines = {{{"quennix"}, 1},
                                     {{"quennix", "--threads", "6"}, 6},
                                     {{"quennix", "--threads", "6", "--threads", "2"}, 2},
                                     {{"quennix", "--threads", "6x"}, 1},
                                     {{"quennix", "--threads", "0"}, 1},
                                     {{"quennix", "--threads"}, 1},
                                     {{"quennix", "--threads", "99999999999"}, 1}};
    for (const Args& a : lines) {
        std::vector<char*> argv;
        for (const std::string& s : a.args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(requested_threads(argv.data()), a.threads) << a.args.size();
    }
}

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
