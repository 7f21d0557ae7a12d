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

quennix_jobs() { echo "${QUENNIX_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }
