# Console check: library code writes to the streams its caller hands it (the run's
# Logger, its console pair, or an std::ostream&), never to the process-wide ones,
# so that a caller decides what reaches the run log. Only the driver (src/app/)
# and the Logger itself (src/core/run_log.cpp) name std::cout, std::cerr or
# std::clog. Run as
#   cmake -DROOT=<source dir> -P check_console.cmake
# Fails naming each offending file and line.
cmake_minimum_required(VERSION 3.16)
if(NOT ROOT)
  message(FATAL_ERROR "check_console: ROOT is required")
endif()

set(failures 0)
file(GLOB_RECURSE files "${ROOT}/src/*.h" "${ROOT}/src/*.cpp")
foreach(file ${files})
  file(RELATIVE_PATH rel "${ROOT}/src" "${file}")
  if(rel MATCHES "^app/" OR rel STREQUAL "core/run_log.cpp")
    continue()
  endif()
  file(STRINGS "${file}" lines)
  set(line_no 0)
  foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    if(line MATCHES "std::(cout|cerr|clog)([^A-Za-z0-9_]|$)")
      message("src/${rel}:${line_no}: library code writes to std::${CMAKE_MATCH_1}; take the stream from the caller")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "console check: ${failures} line(s) of library code write to the process-wide streams")
endif()
message(STATUS "console check: library code writes only to the streams it is given")
