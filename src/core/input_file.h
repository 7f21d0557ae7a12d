#pragma once
// Input files are read only when they are regular files: a FIFO with no writer
// would block the run for ever in open(), and a device or a directory never gives
// a file's contents.
#include <string>

namespace quennix {

// Throws std::runtime_error "<path> is not a regular file" when `path` exists
// but is a directory, FIFO, socket or device. A path that does not exist passes,
// so each reader still reports a missing file in its own words.
void refuse_special_file(const std::string& path);

}  // namespace quennix
