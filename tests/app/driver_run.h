#pragma once
// Runs the driver in-process with standard output and error captured.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch.h"

namespace quennix {

namespace testutil {

struct DriverRun {
    int status = -1;
    std::string out, err;
};

inline DriverRun run_driver_captured(const std::vector<std::string>& args, const ModeTable& modes) {
    std::ostringstream out, err;
    std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
    DriverRun r;
    r.status = run_driver(args, modes);
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

}  // namespace testutil

}  // namespace quennix
