#include "core/output_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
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

namespace {

// A name beside the final one, unique to this process and this file.
std::string temporary_name(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    return path + ".tmp-" + std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(counter++);
}

}  // namespace

OutputSet::~OutputSet() { discard(); }

std::ofstream& OutputSet::open(const std::string& path, std::ios::openmode mode, const std::string& failure_message) {
    const std::string failure = failure_message.empty() ? "Cannot open output file: " + path : failure_message;
    // Only a regular file (or nothing) may stand under an output's name: the set
    // would otherwise be renamed over a folder, a FIFO or a device such as /dev/full.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error(failure);
    Entry entry;
    entry.final_path = path;
    entry.temp_path = temporary_name(path);
    entry.out = std::make_unique<std::ofstream>();
    entry.out->imbue(std::locale::classic());
    entry.out->open(entry.temp_path, mode | std::ios::out | std::ios::trunc);
    if (!entry.out->is_open()) {
        std::remove(entry.temp_path.c_str());
        throw std::runtime_error(failure);
    }
    entries_.push_back(std::move(entry));
    return *entries_.back().out;
}

void OutputSet::commit() {
    for (Entry& entry : entries_) {
        entry.out->close();
        if (entry.out->fail()) {
            const std::string path = entry.final_path;
            discard();
            throw std::runtime_error("Failed to write output file: " + path);
        }
    }
    // Older files under the set's names go first, so no mix of two runs can appear
    // (unlink, never remove: a directory under an output's name is not ours to delete).
    for (const Entry& entry : entries_) ::unlink(entry.final_path.c_str());
    for (const Entry& entry : entries_) {
        if (std::rename(entry.temp_path.c_str(), entry.final_path.c_str()) != 0) {
            const std::string path = entry.final_path;
            for (const Entry& e : entries_) ::unlink(e.final_path.c_str());
            discard();
            throw std::runtime_error("Cannot move output file into place: " + path);
        }
    }
    entries_.clear();
}

void OutputSet::discard() noexcept {
    for (Entry& entry : entries_) {
        if (entry.out && entry.out->is_open()) entry.out->close();
        std::remove(entry.temp_path.c_str());
    }
    entries_.clear();
}

bool same_existing_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace quennix
