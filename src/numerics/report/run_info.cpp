/*
 * Holds the definitions of two global strings, which start empty.
 */
#include "numerics/report/run_info.h"

std::string g_full_command_line;
std::string g_run_timestamp;
