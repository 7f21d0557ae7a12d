#pragma once
// A run log for the tests whose console copy is swallowed, with its text at hand.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/run_log.h"
#include "test_util.h"

namespace quennix {

namespace remltest {

class QuietLog {
public:
    QuietLog() : old_(std::cout.rdbuf(console_.rdbuf())), log_(std::make_unique<Logger>(dir_.file("run.log"))) {}
    ~QuietLog() {
        log_.reset();
        std::cout.rdbuf(old_);
    }
    Logger& log() { return *log_; }
    std::string text() {
        log_->stream.flush();
        return testutil::read_file(dir_.file("run.log"));
    }

private:
    testutil::TempDir dir_;
    std::ostringstream console_;
    std::streambuf* old_;
    std::unique_ptr<Logger> log_;
};

}  // namespace remltest

}  // namespace quennix
