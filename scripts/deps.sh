#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian/Ubuntu).
# Sourced by the other scripts; does nothing when everything is present.
quennix_install_deps() {
  local pkgs=(cmake g++ make ninja-build libeigen3-dev libopenblas-dev libopenblas-openmp-dev libgtest-dev libsuitesparse-dev "$@")
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# One job a core, but no more than the memory holds: a combined translation unit
# takes up to 3 GB to compile (an instrumented library of CI's twin build in one
# unit; the test programs' units up to 2.2 GB), and on a machine with many
# cores and little memory per core a job a core would run it out of memory.
quennix_jobs() {
  if [ -n "${QUENNIX_JOBS:-}" ]; then echo "$QUENNIX_JOBS"; return; fi
  local cores mem_kb by_mem
  cores=$(nproc 2>/dev/null || echo 2)
  mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  by_mem=$(( ${mem_kb:-0} / (3000 * 1024) ))
  [ "$by_mem" -lt 1 ] && by_mem=1
  [ -z "$mem_kb" ] && by_mem=$cores
  echo $(( cores < by_mem ? cores : by_mem ))
}
