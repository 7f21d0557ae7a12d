#pragma once
// The console's output code page. Our messages carry pictographs and some
// Chinese text in UTF-8; a console that expects another code page would show
// them garbled, so start-up asks for UTF-8 once.

constexpr unsigned CONSOLE_CODE_PAGE_UTF8 = 65001;

// Asks the console to take output in the given code page; true when it does.
// On Linux and macOS terminals take the bytes as they are written, which for us
// is UTF-8: the call changes nothing and reports whether the request is UTF-8.
bool set_console_output_code_page(unsigned code_page);
