#pragma once
// Numbers in the kernel build's log lines: the default notation with six
// significant digits, formatted in a fresh stream so no earlier writer's settings
// or the global locale can change them.
#include <locale>
#include <sstream>
#include <string>

namespace quennix {

namespace detail {

inline std::string number_text(double x) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << x;
    return s.str();
}

}  // namespace detail

}  // namespace quennix
