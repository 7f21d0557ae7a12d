#include "core/input_file.h"

#include <sys/stat.h>

#include <stdexcept>

namespace quennix {

void refuse_special_file(const std::string& path) {
    // stat() never opens the file, so it cannot block on a FIFO.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + " is not a regular file");
}

}  // namespace quennix
