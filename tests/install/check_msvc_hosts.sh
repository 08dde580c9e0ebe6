#!/bin/bash
# Hosts as Visual Studio builds them, against the Windows release zip: a C++
# host linked with the zip's unpack7z.lib and a C host that loads the DLL
# with LoadLibrary (tests/install/msvc/), each compiled by clang for the
# MSVC ABI (i686-pc-windows-msvc, x86_64-pc-windows-msvc) and linked by
# lld-link, x86 with /SAFESEH as Visual Studio's x86 projects link. They are
# freestanding: no MinGW runtime, no MSVC C runtime; kernel32's import
# library is made from a .def with llvm-dlltool. Each runs under Wine (x86
# under wine32 where the kernel runs 32-bit programs; elsewhere it is built
# and linked only) on test archives, compared with what `7zz x` extracted.
#
#   check_msvc_hosts.sh ZIP FIXTURES WORKDIR
# UNPACK7Z_WINEPREFIX: an existing prefix to use (a new one takes minutes).
set -uo pipefail
zip=$1
fixtures=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
wine_dir=${UNPACK7Z_WINE_DIR:-/usr/lib/wine}
rm -rf "$work" && mkdir -p "$work"

failures=0 passes=0 skips=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { # name command...
  local name=$1
  shift
  if "$@" >"$work/last.log" 2>&1; then pass; else fail "$name: $(tail -5 "$work/last.log")"; fi
}
tool() { command -v "$1" || command -v "$1-14"; }
clang=$(tool clang) lld_link=$(tool lld-link) dlltool=$(tool llvm-dlltool)
if [[ -z $clang || -z $lld_link || -z $dlltool ]]; then
  echo "FAIL: clang, lld-link and llvm-dlltool are needed (packages clang, lld, llvm)"
  exit 1
fi

check unzip unzip -q "$zip" -d "$work"
top=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'unpack7z-*' | head -1)

export WINEPREFIX=${UNPACK7Z_WINEPREFIX:-$work/wine-prefix} WINEDEBUG=-all LC_ALL=C.UTF-8
export WINEDLLOVERRIDES='mscoree,mshtml='
archives=(lzma lzma2_default bcj2 solid_blocks)
# build_and_run ARCH TARGET MACHINE LOADER [LINK-OPTION...]
build_and_run() {
  local arch=$1 target=$2 machine=$3 loader=$4
  shift 4
  local link_extra=("$@")
  local dir=$work/$arch host archive out
  mkdir -p "$dir"
  if [[ $arch == x86 ]]; then
    cp "$here/msvc/kernel32.def" "$dir/kernel32.def"
  else
    sed 's/@[0-9]*$//' "$here/msvc/kernel32.def" >"$dir/kernel32.def"
  fi
  check "$arch kernel32.lib" "$dlltool" -m "$machine" -k -d "$dir/kernel32.def" -l "$dir/kernel32.lib"
  local flags=(--target="$target" -fms-extensions -ffreestanding -O2 -Wall -Wextra -Werror
         -mno-stack-arg-probe -I "$top/include" -I "$here/msvc")
  check "$arch C host compiles" "$clang" "${flags[@]}" -std=c11 -c "$here/msvc/c_host.c" \
    -o "$dir/c_host.obj"
  check "$arch C++ host compiles" "$clang" "${flags[@]}" -x c++ -std=c++17 -fno-exceptions \
    -fno-rtti -fno-threadsafe-statics -c "$here/msvc/cpp_host.cpp" -o "$dir/cpp_host.obj"
  local link=("$lld_link" /nologo /subsystem:console /entry:HostMain /nodefaultlib
              "${link_extra[@]}" "$dir/kernel32.lib")
  check "$arch C host links" "${link[@]}" /out:"$dir/c_host.exe" "$dir/c_host.obj"
  check "$arch C++ host links unpack7z.lib" "${link[@]}" /out:"$dir/cpp_host.exe" \
    "$dir/cpp_host.obj" "$top/$arch/unpack7z.lib"
  cp "$top/$arch/unpack7z.dll" "$dir/"
  if ! "$wine_dir/$loader" --version >/dev/null 2>&1; then
    echo "SKIP: $arch hosts built and linked, not run: $wine_dir/$loader cannot run here"
    skips=$((skips + 1))
    return
  fi
  for host in c_host cpp_host; do
    for archive in "${archives[@]}"; do
      out=$dir/out-$host-$archive
      check "$arch $host $archive" "$wine_dir/$loader" "$dir/$host.exe" \
        "Z:${fixtures//\//\\}\\$archive.7z" "Z:${out//\//\\}"
      grep -q "^init 0, total [0-9]*, status 0" "$work/last.log" && pass ||
        fail "$arch $host $archive: $(cat "$work/last.log")"
      check "$arch $host $archive: same files as 7zz x" diff -r "$out" "$fixtures/$archive.ref"
    done
  done
}
build_and_run x86 i686-pc-windows-msvc i386 wine /safeseh
build_and_run x64 x86_64-pc-windows-msvc i386:x86-64 wine64
"$wine_dir/wineserver" -k 2>/dev/null || true

echo "$passes passed, $failures failed, $skips skipped"
[[ $failures -eq 0 ]]
