#!/bin/bash
# The host header compiles without a warning as C99 and C11 and as C++11 to
# C++20, with -Wall -Wextra -pedantic, under every compiler found here: gcc,
# clang, both mingw-w64 compilers, clang for 32-bit Windows, and clang for
# the MSVC ABI (-fms-extensions, MSVC's own branch of the header). The C
# probe defines callback entries the way a C host does, so an unused
# parameter in them shows. A host that packs its structures to 1 byte
# still gets the documented record layout (the header's assertions).
# Usage: check_header.sh INCLUDE_DIR
set -u
include=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/probe.c" <<'EOF'
#include "unpack7z.h"
int unpack7z_header_probe;
#ifndef __cplusplus
static void UNPACK7Z_C_METHOD Nothing(UNPACK7Z_C_SELF(IExtractionCallback)) { (void)self; }
static _Bool UNPACK7Z_C_METHOD IsCancelled(UNPACK7Z_C_SELF(IExtractionCallback)) {
  return self == 0;
}
static int32_t UNPACK7Z_C_METHOD Confirm(UNPACK7Z_C_SELF(IDiskSpaceHandler),
                                         const char* directory, uint64_t size) {
  return self != 0 && directory != 0 && size != 0;
}
static const IExtractionCallbackVtbl kProgress = {
    {Nothing, Nothing, Nothing, Nothing}, 0, 0, IsCancelled};
static const IDiskSpaceHandlerVtbl kSpace = {Confirm};
const void* unpack7z_header_tables[2] = {&kProgress, &kSpace};
#endif
EOF
cp "$work/probe.c" "$work/probe.cpp"
{
  printf '#pragma pack(push, 1)\n'
  cat "$work/probe.c"
  printf '#pragma pack(pop)\n'
} >"$work/packed.c"
cp "$work/packed.c" "$work/packed.cpp"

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
msvc_x86=(clang --target=i686-pc-windows-msvc -fms-extensions)
msvc_x64=(clang --target=x86_64-pc-windows-msvc -fms-extensions)
for std in c99 c11; do
  check "$work/probe.c" $std gcc
  check "$work/probe.c" $std clang
  check "$work/probe.c" $std clang --target=i686-w64-mingw32
  check "$work/probe.c" $std i686-w64-mingw32-gcc-posix
  check "$work/probe.c" $std x86_64-w64-mingw32-gcc-posix
  check "$work/probe.c" $std "${msvc_x86[@]}"
  check "$work/probe.c" $std "${msvc_x64[@]}"
  check "$work/packed.c" $std gcc
  check "$work/packed.c" $std "${msvc_x64[@]}"
  check "$work/packed.c" $std x86_64-w64-mingw32-gcc-posix
  check "$work/packed.c" $std gcc -fpack-struct=1
done
for std in c++11 c++14 c++17 c++20; do
  check "$work/probe.cpp" $std g++
  check "$work/probe.cpp" $std clang++
  check "$work/probe.cpp" $std clang++ --target=i686-w64-mingw32
  check "$work/probe.cpp" $std i686-w64-mingw32-g++-posix
  check "$work/probe.cpp" $std x86_64-w64-mingw32-g++-posix
  check "$work/probe.cpp" $std "${msvc_x86[@]/#clang/clang++}"
  check "$work/probe.cpp" $std "${msvc_x64[@]/#clang/clang++}"
  check "$work/packed.cpp" $std g++
  check "$work/packed.cpp" $std "${msvc_x64[@]/#clang/clang++}"
done
echo "$checked compilations, $failures with warnings or errors"
((failures == 0 && checked > 0))
