#include "core/run_log.h"

#include <iostream>
#include <stdexcept>

namespace quennix {

int TeeBuffer::overflow(int c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
    const char ch = traits_type::to_char_type(c);
    const int console = sb1 ? sb1->sputc(ch) : traits_type::eof();
    const int file = sb2 ? sb2->sputc(ch) : traits_type::eof();
    (void)console;
    // A closed or failing console must not cost a batch job its log: only the
    // file target decides whether the stream goes bad.
    if (traits_type::eq_int_type(file, traits_type::eof())) return traits_type::eof();
    return c;
}

int TeeBuffer::sync() {
    const int console = sb1 ? sb1->pubsync() : 0;
    const int file = sb2 ? sb2->pubsync() : -1;
    (void)console;
    return file == 0 ? 0 : -1;
}

TeeStream::TeeStream(std::ostream& console, std::ostream& file)
    : std::ostream(nullptr), buffer_(console.rdbuf(), file.rdbuf()) {
    rdbuf(&buffer_);
}

Logger::Logger(const std::string& file_name)
    : file(file_name, std::ios::out | std::ios::trunc), stream(std::cout, file) {
    if (!file.is_open()) throw std::runtime_error("Unable to open log file: " + file_name);
}

void Logger::close() {
    stream.flush();
    file.close();
}

}  // namespace quennix
