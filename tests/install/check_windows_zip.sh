#!/bin/bash
# Checks the Windows release zip as a host author uses it: the files it
# holds, stripped DLLs, and the consumer host compiled with mingw against
# the zip's header and import library, for i686 and x64, each run under Wine
# on a test archive and compared with `7zz x`. The i686 program runs under
# wine32 where this machine can run 32-bit programs at all; elsewhere it is
# built and linked only (which still checks the import library's names).
#
#   check_windows_zip.sh ZIP FIXTURES WORKDIR
set -uo pipefail
zip=$1
fixtures=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
wine_dir=${UNPACK7Z_WINE_DIR:-/usr/lib/wine}
rm -rf "$work" && mkdir -p "$work"

failures=0
passes=0
skips=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
check() { # name command...
  local name=$1
  shift
  if "$@" >"$work/last.log" 2>&1; then pass; else fail "$name: $(tail -5 "$work/last.log")"; fi
}

check unzip unzip -q "$zip" -d "$work"
top=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'unpack7z-*' | head -1)
for file in include/unpack7z.h x86/unpack7z.dll x86/unpack7z.dll.a x86/unpack7z.lib \
            x86/unpack7z.def x64/unpack7z.dll x64/unpack7z.dll.a x64/unpack7z.lib x64/unpack7z.def \
            README.md LICENSE docs/hosts.md docs/nsis.md Plugins/x86-unicode/nsUnpack7z.dll \
            Plugins/amd64-unicode/nsUnpack7z.dll examples/nsis_installer.nsi; do
  [[ -f "$top/$file" ]] && pass || fail "the zip lacks $file"
done
# The example NSIS installer builds from the unpacked zip as it stands,
# finding the plugins in the zip's Plugins folder.
if command -v makensis >/dev/null; then
  printf 'read me\n' >"$work/README.txt"
  (cd "$work" && 7zz a -t7z -bd -bso0 -bsp0 "$top/examples/payload.7z" README.txt) >/dev/null
  for nsis_target in x86-unicode amd64-unicode; do
    check "makensis example ($nsis_target)" makensis -V1 "-XTarget $nsis_target" \
      -DOUTFILE="$work/example-$nsis_target.exe" "$top/examples/nsis_installer.nsi"
  done
fi

# UNPACK7Z_WINEPREFIX: an existing prefix to use (a new one takes minutes).
export WINEPREFIX=${UNPACK7Z_WINEPREFIX:-$work/wine-prefix} WINEDEBUG=-all LC_ALL=C.UTF-8 WINEDLLOVERRIDES='mscoree,mshtml='
for pair in "x86:i686-w64-mingw32:wine" "x64:x86_64-w64-mingw32:wine64"; do
  IFS=: read -r arch triple loader <<<"$pair"
  if "$triple-objdump" -h "$top/$arch/unpack7z.dll" | grep -q '\.debug_'; then
    fail "$arch: the DLL is not stripped"
  else
    pass
  fi
  dir=$work/consumer-$arch
  mkdir -p "$dir"
  check "$arch consumer builds" "$triple-gcc" -std=c11 -O2 -Wall -Werror -I "$top/include" \
    -o "$dir/consumer.exe" "$here/consumer/consumer.c" "$top/$arch/unpack7z.dll.a"
  cp "$top/$arch/unpack7z.dll" "$dir/"
  # Can this machine run the loader at all (32-bit programs need a kernel
  # that runs them)?
  if ! "$wine_dir/$loader" --version >/dev/null 2>&1; then
    echo "SKIP: $arch consumer built, not run: $wine_dir/$loader cannot run here"
    skips=$((skips + 1))
    continue
  fi
  fixture="Z:${fixtures//\//\\}\\lzma.7z"
  dest="Z:${dir//\//\\}\\out"
  check "$arch consumer extracts" "$wine_dir/$loader" "$dir/consumer.exe" "$fixture" "$dest"
  grep -q "status 0, total [1-9].*progress reported" "$work/last.log" && pass ||
    fail "$arch consumer: $(cat "$work/last.log")"
  check "$arch consumer: same files as 7zz x" diff -r "$dir/out" "$fixtures/lzma.ref"
done
"$wine_dir/wineserver" -k 2>/dev/null || true

echo "$passes passed, $failures failed, $skips skipped"
[[ $failures -eq 0 ]]
