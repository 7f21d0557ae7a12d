#!/usr/bin/env bash
# Compiler launcher that records how long each translation unit takes.
# cmake -DCMAKE_CXX_COMPILER_LAUNCHER=scripts/compile_timer.sh; the times go to
# $QUENNIX_COMPILE_TIMES (default: compile-times.txt in the build directory),
# one "milliseconds object-file" line per compilation; scripts/compile_report.sh
# sums them up.
start=$(date +%s%N)
"$@"
status=$?
end=$(date +%s%N)
object=""
previous=""
for arg in "$@"; do
  [ "$previous" = "-o" ] && object=$arg
  previous=$arg
done
echo "$(((end - start) / 1000000)) $object" >>"${QUENNIX_COMPILE_TIMES:-$PWD/compile-times.txt}"
exit $status
