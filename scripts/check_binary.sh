#!/usr/bin/env bash
# Inspects a built program: no call to the fma/fmaf library functions (a call per
# multiply-add in a hot loop; the loops are plain multiply-adds that the compiler
# fuses where FMA is enabled), and BLAS, LAPACK and OpenBLAS resolved to the
# OpenMP build of OpenBLAS, so that every BLAS call runs on the program's OpenMP
# threads. Usage: scripts/check_binary.sh <program>
set -euo pipefail
binary=${1:?usage: check_binary.sh <program>}
[ -x "$binary" ] || { echo "not an executable: $binary" >&2; exit 2; }
status=0

# The functions that call fma@plt or fmaf@plt, one line each.
calls=$(objdump -d --no-show-raw-insn "$binary" | awk '
  /^[0-9a-f]+ <.*>:$/ { fn = $2 }
  /call.*<fmaf?@plt>/ { print fn }' | sort | uniq -c)
if [ -n "$calls" ]; then
  echo "fma library calls remain in:" >&2
  echo "$calls" >&2
  status=1
fi

# Each BLAS library the loader picks, with the directory it comes from.
resolved=$(ldd "$binary")
for lib in libopenblas.so.0 libblas.so.3 liblapack.so.3; do
  line=$(grep -F "$lib =>" <<<"$resolved" || true)
  if [ -z "$line" ]; then
    [ "$lib" = libopenblas.so.0 ] && { echo "$lib is not linked" >&2; status=1; }
    continue
  fi
  if ! grep -q "/openblas-openmp/" <<<"$line"; then
    echo "$lib does not resolve to the OpenMP build of OpenBLAS: $line" >&2
    status=1
  fi
done
if grep -q "openblas-pthread\|openblas-serial" <<<"$resolved"; then
  echo "another OpenBLAS build is loaded beside the OpenMP one:" >&2
  grep "openblas-pthread\|openblas-serial" <<<"$resolved" >&2
  status=1
fi
[ $status -eq 0 ] && echo "ok: no fma library calls; BLAS and LAPACK from the OpenMP OpenBLAS"
exit $status
