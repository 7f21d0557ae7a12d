#pragma once
// The console: its output code page, and standard streams that are really open.


namespace quennix {

constexpr unsigned CONSOLE_CODE_PAGE_UTF8 = 65001;

// Asks the console to take output in the given code page; true when it does.
// Our messages carry pictographs and some Chinese text in UTF-8. On Linux and
// macOS terminals take the bytes as they are written, which for us is UTF-8:
// the call changes nothing and reports whether the request is UTF-8.
bool set_console_output_code_page(unsigned code_page);

// A batch job may start us with standard input, output or error closed. The next
// file opened (the run log) would then take that descriptor and receive the
// console's text as well; each closed one is pointed at /dev/null instead.
void ensure_standard_streams_open();

}  // namespace quennix
