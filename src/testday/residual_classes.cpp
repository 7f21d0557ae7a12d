#include "testday/residual_classes.h"

#include <stdexcept>

namespace quennix {

std::vector<double> parse_rr_residual_breaks_spec(const std::string& text) {
    std::vector<double> breaks;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(start, comma - start);
        if (!piece.empty()) {
            try {
                breaks.push_back(std::stod(piece));
            } catch (const std::invalid_argument&) {
                throw std::invalid_argument("stod");  // the same reason text on every library
            }
        }
        start = comma + 1;
    }
    return breaks;
}

}  // namespace quennix
