#include "app/console.h"

bool set_console_output_code_page(unsigned code_page) {
    // POSIX consoles have no code page to switch; UTF-8 output passes through
    // unchanged, and no other code page can be imposed on the terminal.
    return code_page == CONSOLE_CODE_PAGE_UTF8;
}
