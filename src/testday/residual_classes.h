#pragma once
// Residual classes of the random-regression test-day model: days-in-milk cut
// points given on the command line.
#include <string>
#include <vector>

namespace quennix {

// Splits the text at commas, drops empty pieces and reads each piece as a real
// (leading blanks skipped, trailing text ignored), in the order given; neither
// sorts nor checks. A piece without a leading number throws
// std::invalid_argument("stod"); a number beyond double range std::out_of_range.
std::vector<double> parse_rr_residual_breaks_spec(const std::string& text);

}  // namespace quennix
