#!/bin/bash
# Installs a Linux build into a fresh prefix and uses it as a host project
# would: the files in place (header, versioned library with its SONAME, CMake
# package, pkg-config file), then a consumer built with find_package and one
# built with pkg-config, each extracting a test archive as `7zz x` does.
#
#   check_install.sh BUILD_DIR FIXTURES WORKDIR
set -uo pipefail
build=$1
fixtures=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
prefix=$work/prefix

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { # name command...
  local name=$1
  shift
  if "$@" >"$work/last.log" 2>&1; then pass; else fail "$name: $(tail -5 "$work/last.log")"; fi
}

check "cmake --install" cmake --install "$build" --prefix "$prefix"
check "header installed" test -f "$prefix/include/unpack7z.h"
libdir=$(dirname "$(find "$prefix" -name 'libunpack7z.so.*.*.*' | head -1)")
check "versioned library" test -f "$libdir/libunpack7z.so.1.0.0" -a -L "$libdir/libunpack7z.so.1" \
  -a -L "$libdir/libunpack7z.so"
soname=$(objdump -p "$libdir/libunpack7z.so.1.0.0" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
[[ "$soname" == libunpack7z.so.1 ]] && pass || fail "SONAME is '$soname'"
check "package config" test -f "$libdir/cmake/unpack7z/unpack7zConfig.cmake"
check "pkg-config file" test -f "$libdir/pkgconfig/unpack7z.pc"

# The consumer, with CMake's find_package.
check "consumer configures" cmake -S "$here/consumer" -B "$work/consumer-build" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
check "consumer builds" cmake --build "$work/consumer-build"
check "cmake consumer extracts" "$work/consumer-build/consumer" "$fixtures/lzma.7z" "$work/out-cmake"
grep -q "status 0, total [1-9].*progress reported" "$work/last.log" && pass ||
  fail "cmake consumer: $(cat "$work/last.log")"
check "cmake consumer: same files as 7zz x" diff -r "$work/out-cmake" "$fixtures/lzma.ref"

# The same program with pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
check "pkg-config knows the version" test "$(pkg-config --modversion unpack7z)" = 1.0.0
# shellcheck disable=SC2046
check "pkg-config consumer builds" cc -std=c11 -o "$work/consumer-pc" "$here/consumer/consumer.c" \
  $(pkg-config --cflags --libs unpack7z)
LD_LIBRARY_PATH=$libdir check "pkg-config consumer extracts" "$work/consumer-pc" \
  "$fixtures/lzma.7z" "$work/out-pc"
check "pkg-config consumer: same files as 7zz x" diff -r "$work/out-pc" "$fixtures/lzma.ref"

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
