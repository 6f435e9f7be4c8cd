#!/usr/bin/env bash
# Installs the Debian packages that velmora's build, tests and CI need and this machine
# lacks; when everything is there it installs nothing and says so in one line.
#
#     ./setup.sh           install what is missing (apt-get, as root or through sudo)
#     ./setup.sh --check   only list what is missing; status 1 if anything is
#
# Written for Debian 12 (bookworm) and its package names.
set -euo pipefail

# One need a line: how to see that it is there, then the Debian package that brings it.
#   command NAME   a program on PATH
#   file PATH      a file
#   pc MODULE      a pkg-config module
#   r NAME         an R package that R finds
#   deb NAME       the Debian package itself (for a package that is only a set of others)
readonly NEEDS='
# The build: CMake, Ninja, a C++17 compiler, GoogleTest for the tests.
command  cmake                                          cmake
command  g++                                            g++
command  ninja                                          ninja-build
file     /usr/include/gtest/gtest.h                     libgtest-dev
file     /usr/include/gmock/gmock.h                     libgmock-dev
# The model files are JSON.
file     /usr/include/nlohmann/json.hpp                 nlohmann-json3-dev
# The figures: cairo through pkg-config, DejaVu Sans for their text; their tests read the SVGs
# with libxml2 and count the pages of a PDF with pdfinfo.
command  pkg-config                                     pkg-config
pc       cairo                                          libcairo2-dev
pc       libxml-2.0                                     libxml2-dev
command  pdfinfo                                        poppler-utils
file     /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf fonts-dejavu-core
# The split of a run over MPI ranks, and its tests under mpirun.
command  mpirun                                         openmpi-bin
command  mpicxx                                         libopenmpi-dev
# Gzip-compressed input.
file     /usr/include/zlib.h                            zlib1g-dev
file     /usr/include/libdeflate.h                      libdeflate-dev
# The R package (r-package/): built with R and Rcpp; its tests use testthat, Biobase and
# SummarizedExperiment.
deb      r-base-dev                                     r-base-dev
r        Rcpp                                           r-cran-rcpp
r        testthat                                       r-cran-testthat
r        Biobase                                        r-bioc-biobase
r        SummarizedExperiment                           r-bioc-summarizedexperiment
# The style check of changed lines.
command  clang-format                                   clang-format
command  clang-tidy                                     clang-tidy
command  python3                                        python3
'

say() { printf 'setup.sh: %s\n' "$*"; }
fail() {
  printf 'setup.sh: %s\n' "$*" >&2
  exit 1
}

# Whether one need is met.
present() {
  local kind=$1 what=$2
  case $kind in
    command) command -v "$what" >/dev/null 2>&1 ;;
    file) [ -e "$what" ] ;;
    pc) pkg-config --exists "$what" 2>/dev/null ;;
    r) command -v Rscript >/dev/null 2>&1 &&
      Rscript --vanilla -e "quit(status = !nzchar(system.file(package = '$what')))" >/dev/null 2>&1 ;;
    deb) [ "$(dpkg-query -W -f='${db:Status-Status}' "$what" 2>/dev/null)" = installed ] ;;
    *) fail "unknown kind of check '$kind' in the list" ;;
  esac
}

# The packages whose needs are not met, each once, in the list's order.
missing() {
  local kind what package seen=' '
  while read -r kind what package; do
    case $kind in '' | '#'*) continue ;; esac
    [ -n "$package" ] || fail "no package for '$kind $what' in the list"
    case $seen in *" $package "*) continue ;; esac
    if ! present "$kind" "$what"; then
      seen+="$package "
      printf '%s\n' "$package"
    fi
  done <<<"$NEEDS"
}

check_only=false
case ${1-} in
  '') ;;
  --check) check_only=true ;;
  *) fail "unknown option '$1' (usage: ./setup.sh [--check])" ;;
esac
[ $# -le 1 ] || fail "one option at most (usage: ./setup.sh [--check])"

list=$(missing)
mapfile -t need <<<"$list"
[ -n "$list" ] || need=()
if [ ${#need[@]} -eq 0 ]; then
  say "everything velmora needs is installed"
  exit 0
fi
if $check_only; then
  say "missing: ${need[*]}"
  exit 1
fi

command -v apt-get >/dev/null 2>&1 ||
  fail "no apt-get here: install the Debian packages ${need[*]} (or what brings the same)"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
  sudo true || fail "installing ${need[*]} needs root, and sudo refused: run ./setup.sh as root, or as a user who may use sudo"
else
  fail "installing ${need[*]} needs root, and there is no sudo here: run ./setup.sh as root"
fi
run_apt() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

say "installing ${need[*]}${as_root:+ (through sudo)}"
run_apt update || fail "apt-get update failed (see above): nothing was installed"
run_apt install -y "${need[@]}" || fail "apt-get install failed (see above) for: ${need[*]}"

# What apt installed must be what the checks look for.
still=$(missing)
[ -z "$still" ] || fail "still missing after the install: ${still//$'\n'/ }"
say "installed ${need[*]}"
