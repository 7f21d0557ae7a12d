#pragma once
// Number-to-text conversions behind the result formats. They never read a
// stream's state or the locale, so a table prints the same whatever an earlier
// writer or the user's environment left behind.
#include <cstddef>
#include <string>

namespace quennix {

namespace detail {

// Like printf("%.*f"): fixed notation with `decimals` digits after the point.
std::string fixed_text(double x, int decimals);
// Like printf("%.*e"): scientific notation with `decimals` digits after the point.
std::string scientific_text(double x, int decimals);
// Like printf("%.*g"): a stream's default notation with `significant` digits.
std::string general_text(double x, int significant);

}  // namespace detail

// `text` in a field of `width` characters, padded with blanks on the left (right
// alignment, as std::setw gives by default) or on the right; a longer text is kept
// whole. Tables are built from these instead of adjustment flags left on a stream.
std::string right_aligned(const std::string& text, std::size_t width);
std::string left_aligned(const std::string& text, std::size_t width);

// A stream's default notation: six significant digits, like printf("%g").
std::string number_text(double x);

// Appends x in fixed notation with `decimals` digits after the point, as
// printf("%.*f") rounds, without a temporary string (for large text writers).
void append_fixed_text(std::string& out, double x, int decimals);

}  // namespace quennix
