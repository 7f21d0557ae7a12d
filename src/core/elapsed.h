#pragma once
// Text of an elapsed time in seconds, as the total-run-time line and the model
// drivers print it.
#include <string>

namespace quennix {

// Fixed notation with 2 decimals from 100 up, 3 from 1 up, 6 below (by absolute
// value); trailing zeros trimmed, but never past the first decimal.
std::string format_elapsed_seconds(double seconds);

}  // namespace quennix
