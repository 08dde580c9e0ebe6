#!/bin/bash
# The host header compiles without a warning as C99 and C11 and as C++11 to
# C++20, with -Wall -Wextra -pedantic, under every compiler found here: gcc,
# clang, both mingw-w64 compilers, and clang for 32-bit Windows.
# Usage: check_header.sh INCLUDE_DIR
set -u
include=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include "unpack7z.h"\nint unpack7z_header_probe;\n' >"$work/probe.c"
cp "$work/probe.c" "$work/probe.cpp"

failures=0 checked=0
check() { # language-file std compiler...
  local file=$1 std=$2
  shift 2
  command -v "$1" >/dev/null || return 0
  local output
  if ! output=$("$@" -std="$std" -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$include" \
      "$file" 2>&1); then
    echo "FAIL: $* -std=$std"
    echo "$output" | head -n 20
    failures=$((failures + 1))
  fi
  checked=$((checked + 1))
}
for std in c99 c11; do
  check "$work/probe.c" $std gcc
  check "$work/probe.c" $std clang
  check "$work/probe.c" $std clang --target=i686-w64-mingw32
  check "$work/probe.c" $std i686-w64-mingw32-gcc-posix
  check "$work/probe.c" $std x86_64-w64-mingw32-gcc-posix
done
for std in c++11 c++14 c++17 c++20; do
  check "$work/probe.cpp" $std g++
  check "$work/probe.cpp" $std clang++
  check "$work/probe.cpp" $std clang++ --target=i686-w64-mingw32
  check "$work/probe.cpp" $std i686-w64-mingw32-g++-posix
  check "$work/probe.cpp" $std x86_64-w64-mingw32-g++-posix
done
echo "$checked compilations, $failures with warnings or errors"
((failures == 0 && checked > 0))
