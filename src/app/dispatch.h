#pragma once
// The spine of a run once start-up is done: parse, open the log, help or
// validate, set the threads, write the start line, run exactly one mode,
// report its errors and return the exit status.
#include <map>
#include <string>
#include <vector>

#include "app/modes.h"

namespace quennix {

// The analysis routes, in the order dispatch tries them.
enum class Route {
    QC,
    Kinship,
    MultiComponentPredict,
    DenseMultiKernel,
    DenseTestDayRR,
    DenseRepeatability,
    DenseMaternalGenetic,
    DenseMaternalEnv,
    DenseSingleTrait,
    SparseMME,
    TwoTraits,
    NoMode,  // nothing to run: the general help
    PredictWithoutReml,
};

// The first route whose condition the options meet.
Route choose_route(const RunOptions& options);

// How the route is named to the user.
std::string route_label(Route route);

// The modes this build contains; a route without an entry ends with the
// "not available in this build" error.
using ModeTable = std::map<Route, ModeFn>;
ModeTable default_mode_table();

// Everything after the banner and the capture of the command line: `args` are
// the arguments after the program name. Returns the exit status.
int run_driver(const std::vector<std::string>& args, const ModeTable& modes);

}  // namespace quennix
