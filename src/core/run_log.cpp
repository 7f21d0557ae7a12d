/*
 * Copies each character to console and log file, and keeps a file failure in a flag instead of the
 * stream state.
 */
#include "core/run_log.h"

#include <iostream>
#include <stdexcept>

namespace quennix {

int TeeBuffer::overflow(int c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    const char ch = traits_type::to_char_type(c);
    if (sb1) sb1->sputc(ch);
    if (!sb2 || traits_type::eq_int_type(sb2->sputc(ch), traits_type::eof())) file_failed_ = true;
    // Returning c even after a failure keeps the stream good, so later lines still reach the
    // console.
    return c;
}

int TeeBuffer::sync() {
    if (sb1) sb1->pubsync();
    if (!sb2 || sb2->pubsync() != 0) file_failed_ = true;
    return 0;
}

TeeStream::TeeStream(std::ostream& console, std::ostream& file)
    : std::ostream(nullptr), buffer_(console.rdbuf(), file.rdbuf()) {
    // buffer_ is built after the base class, so it can be attached only here; rdbuf also clears
    // the badbit left by the null buffer.
    rdbuf(&buffer_);
}

Logger::Logger(const std::string& file_name)
    : file(file_name, std::ios::out | std::ios::trunc), stream(std::cout, file), console{std::cout, std::cerr} {
    if (!file.is_open()) throw std::runtime_error("Unable to open log file: " + file_name);
}

bool Logger::close() {
    if (file.is_open()) {
        stream.flush();
        file.close();
    }
    return !stream.file_failed() && !file.fail();
}

}  // namespace quennix
