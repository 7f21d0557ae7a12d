/*
 * Formats doubles through std::to_chars into a stack buffer, with one helper behind the three
 * notations and a separate path that appends straight to the caller's string.
 */
#include "core/number_text.h"

#include <charconv>
#include <system_error>

namespace quennix {

namespace {

std::string to_text(double x, std::chars_format format, int precision) {
    // Enough for any double in fixed notation with the few decimals used here.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, format, precision);
    // Text that does not fit comes back empty rather than cut short. The largest double has 309
    // digits before the point, which with sign and point leaves room for 89 decimals.
    if (result.ec != std::errc()) return std::string();
    return std::string(buffer, result.ptr);
}

}  // namespace

namespace detail {

std::string fixed_text(double x, int decimals) { return to_text(x, std::chars_format::fixed, decimals); }

std::string scientific_text(double x, int decimals) {
    return to_text(x, std::chars_format::scientific, decimals);
}

std::string general_text(double x, int significant) {
    return to_text(x, std::chars_format::general, significant);
}

}  // namespace detail

std::string right_aligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string left_aligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string number_text(double x) { return detail::general_text(x, 6); }

void append_fixed_text(std::string& out, double x, int decimals) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, decimals);
    // to_chars writes no terminating zero, so the end comes from result.ptr; on failure `out`
    // stays as it was.
    if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

}  // namespace quennix
