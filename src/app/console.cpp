#include "app/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quennix {

bool set_console_output_code_page(unsigned code_page) {
    // POSIX consoles have no code page to switch; UTF-8 output passes through
    // unchanged, and no other code page can be imposed on the terminal.
    return code_page == CONSOLE_CODE_PAGE_UTF8;
}

void ensure_standard_streams_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() returns the lowest free descriptor, which is this one.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != -1 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace quennix
