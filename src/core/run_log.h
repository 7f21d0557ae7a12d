#pragma once
// The run log: every character written to Logger::stream goes to the console and
// to the log file (output prefix + ".log"). The model folders write their progress
// and result tables through it, so it lives below them.
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

namespace quennix {

// Forwards each character to two target buffers; keeps no buffer of its own.
class TeeBuffer : public std::streambuf {
public:
    TeeBuffer(std::streambuf* console, std::streambuf* file) : sb1(console), sb2(file) {}
    ~TeeBuffer() override = default;

protected:
    int overflow(int c) override;
    int sync() override;

private:
    std::streambuf* sb1;  // console, not owned
    std::streambuf* sb2;  // log file, not owned
};

class TeeStream : public std::ostream {
public:
    TeeStream(std::ostream& console, std::ostream& file);
    ~TeeStream() override = default;

private:
    TeeBuffer buffer_;
};

class Logger {
public:
    // Opens (truncates) the log file; throws "Unable to open log file: <name>".
    explicit Logger(const std::string& file_name);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void close();

    std::ofstream file;
    TeeStream stream;  // declared after file, so destroyed first
};

// Insertion into a Logger continues on its stream, so one writer template serves
// both a Logger and a file stream.
template <typename T>
std::ostream& operator<<(Logger& log, const T& value) {
    return log.stream << value;
}
inline std::ostream& operator<<(Logger& log, std::ostream& (*manip)(std::ostream&)) {
    return log.stream << manip;
}

}  // namespace quennix
