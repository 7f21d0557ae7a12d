/*
 * Turns a duration into short text, with decimals chosen by size.
 */
#include "core/elapsed.h"

#include "core/number_text.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace quennix {

std::string format_elapsed_seconds(double seconds) {
    const double magnitude = std::fabs(seconds);
    const int decimals = magnitude >= 100.0 ? 2 : (magnitude >= 1.0 ? 3 : 6);
    std::string text = detail::fixed_text(seconds, decimals);
    // Without a decimal point, trimming would turn 100 into 1.
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        // 12.000 is trimmed to "12." and ends as 12.0.
        if (!text.empty() && text.back() == '.') text.push_back('0');
    }
    return text;
}

}  // namespace quennix
