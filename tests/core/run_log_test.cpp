#include "core/run_log.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "test_util.h"

namespace quennix {

namespace {

// A console whose every write fails, like a closed standard output.
class FailingBuffer : public std::streambuf {
protected:
    int overflow(int) override { return traits_type::eof(); }
};

class CoutCapture {
public:
    explicit CoutCapture(std::streambuf* buf) : old_(std::cout.rdbuf(buf)) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }

private:
    std::streambuf* old_;
};

TEST(RunLog, TeesToConsoleAndFileAndTruncates) {
    testutil::TempDir dir;
    const std::string path = dir.file("r.log");
    testutil::write_file(path, "old content that must go\n");
    std::ostringstream console;
    {
        CoutCapture capture(console.rdbuf());
        Logger log(path);
        log << "h2 = " << 0.25 << std::endl;
        EXPECT_EQ(testutil::read_file(path), "h2 = 0.25\n");  // endl flushed the file at once
        log.stream << 42 << '\n';
        log.close();
    }
    EXPECT_EQ(console.str(), "h2 = 0.25\n42\n");
    EXPECT_EQ(testutil::read_file(path), "h2 = 0.25\n42\n");
}

TEST(RunLog, FailingConsoleStillFillsTheLog) {
    testutil::TempDir dir;
    const std::string path = dir.file("batch.log");
    FailingBuffer dead;
    {
        CoutCapture capture(&dead);
        Logger log(path);
        log << "first" << std::endl;
        log << "second" << std::endl;
        EXPECT_TRUE(log.stream.good());
        log.close();
    }
    EXPECT_EQ(testutil::read_file(path), "first\nsecond\n");
}

TEST(RunLog, FailingLogFileNeverSilencesTheConsoleAndIsReported) {
    // A log file that stops taking lines (closed here; a full disk alike) keeps
    // the console going, and close() says the log is incomplete.
    testutil::TempDir dir;
    std::ostringstream console;
    CoutCapture capture(console.rdbuf());
    Logger log(dir.file("c.log"));
    log << "early" << std::endl;
    log.file.close();
    log << "late" << std::endl;
    log << "later" << std::endl;
    EXPECT_TRUE(log.stream.good());
    EXPECT_EQ(console.str(), "early\nlate\nlater\n");
    EXPECT_FALSE(log.close());
    EXPECT_FALSE(log.close());
    EXPECT_EQ(testutil::read_file(dir.file("c.log")), "early\n");
}

TEST(RunLog, CompleteLogClosesTrue) {
    testutil::TempDir dir;
    std::ostringstream console;
    CoutCapture capture(console.rdbuf());
    Logger log(dir.file("ok.log"));
    log << "line" << std::endl;
    EXPECT_TRUE(log.close());
}

TEST(RunLog, FullDeviceIsReported) {
    // /dev/full takes the open and fails every write, as a full disk does.
    std::ostringstream console;
    CoutCapture capture(console.rdbuf());
    Logger log("/dev/full");
    log << "result line" << std::endl;
    EXPECT_EQ(console.str(), "result line\n");
    EXPECT_FALSE(log.close());
}

TEST(RunLog, UnopenableFileIsAnError) {
    try {
        Logger log("/nonexistent-dir/x.log");
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open log file: /nonexistent-dir/x.log");
    }
}

}  // namespace

}  // namespace quennix
