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
// Neither target can silence the other: a failing console (a closed terminal)
// costs no log line, and a failing log file (a full disk) costs no console line;
// the file's failure is remembered instead, for the driver to report.
class TeeBuffer : public std::streambuf {
public:
    TeeBuffer(std::streambuf* console, std::streambuf* file) : sb1(console), sb2(file) {}
    ~TeeBuffer() override = default;

    // True once a character or a flush did not reach the log file.
    bool file_failed() const noexcept { return file_failed_; }

protected:
    int overflow(int c) override;
    int sync() override;

private:
    std::streambuf* sb1;  // console, not owned
    std::streambuf* sb2;  // log file, not owned
    bool file_failed_ = false;
};

class TeeStream : public std::ostream {
public:
    TeeStream(std::ostream& console, std::ostream& file);
    ~TeeStream() override = default;

    bool file_failed() const noexcept { return buffer_.file_failed(); }

private:
    TeeBuffer buffer_;
};

// The console streams of a run, for routines whose notes belong on standard
// output or standard error but not in the run log (the readers and writers of
// matrix and phenotype files). A run's Logger holds standard output and error;
// a test passes streams of its own.
struct ConsoleStreams {
    std::ostream& out;
    std::ostream& err;
};

class Logger {
public:
    // Opens (truncates) the log file; throws "Unable to open log file: <name>".
    explicit Logger(const std::string& file_name);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Flushes and closes the file; true when every line written reached it.
    // Closing again only repeats the answer.
    bool close();

    std::ofstream file;
    TeeStream stream;  // declared after file, so destroyed first
    // The console alone, for the lines a routine given the log shows without
    // logging them.
    const ConsoleStreams console;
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
