#pragma once
// Start-up pieces of the run: the banner and the command line as typed.
#include <iostream>
#include <string>
#include <vector>

namespace quennix {

// The 14-line framed banner, each line flushed.
void printDeveloperInfo(std::ostream& out = std::cout);

// The arguments (program name first) joined by one blank; an argument holding a
// blank, tab or quote is written in double quotes with its double quotes and
// backslashes escaped.
std::string capture_command_line(const std::vector<std::string>& argv);

}  // namespace quennix
