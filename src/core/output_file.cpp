#include "core/output_file.h"

#include <filesystem>
#include <locale>
#include <stdexcept>

namespace quennix {

std::ofstream open_result_file(const std::string& path, const std::string& failure_message) {
    std::ofstream out;
    out.imbue(std::locale::classic());
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        throw std::runtime_error(failure_message.empty() ? "Cannot open output file: " + path : failure_message);
    }
    return out;
}

void close_result_file(std::ofstream& out, const std::string& path) {
    out.close();
    if (out.fail()) throw std::runtime_error("Failed to write output file: " + path);
}

bool same_existing_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace quennix
