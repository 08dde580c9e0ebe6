#!/bin/bash
# scripts/package.sh: the release zip for Windows host authors.
#
#   bash scripts/package.sh [WIN32_BUILD WIN64_BUILD]
#
# Without arguments it builds the i686 and x64 DLLs (Release, no tests) in
# out/package/; with two build directories it installs from those instead.
# The zip, out/package/unpack7z-VERSION-windows.zip, holds:
#   include/unpack7z.h
#   x86/unpack7z.dll, x86/unpack7z.dll.a   32-bit, stripped; the import library
#   x64/unpack7z.dll, x64/unpack7z.dll.a   64-bit, the same
#   examples/                              the example hosts
#   README.md, LICENSE
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${UNPACK7Z_OUT:-$root/out}/package
version=$(sed -n 's/^set(UNPACK7Z_VERSION \([0-9.]*\))$/\1/p' "$root/cmake/install.cmake")
name=unpack7z-$version-windows

build() { # dir toolchain
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNPACK7Z_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$2" >/dev/null
  cmake --build "$1" -j "${UNPACK7Z_JOBS:-2}" --target unpack7z >/dev/null
}

if (($# == 2)); then
  win32=$(cd "$1" && pwd)
  win64=$(cd "$2" && pwd)
  cmake --build "$win32" -j "${UNPACK7Z_JOBS:-2}" --target unpack7z >/dev/null
  cmake --build "$win64" -j "${UNPACK7Z_JOBS:-2}" --target unpack7z >/dev/null
elif (($# == 0)); then
  win32=$out/build-win32
  win64=$out/build-win64
  echo "== building the DLLs in $out"
  build "$win32" mingw-i686.cmake
  build "$win64" mingw-x86_64.cmake
else
  echo "usage: package.sh [WIN32_BUILD WIN64_BUILD]" >&2
  exit 64
fi

stage=$out/stage
rm -rf "$stage" && mkdir -p "$stage/$name"
for pair in "x86:$win32" "x64:$win64"; do
  arch=${pair%%:*}
  cmake --install "${pair#*:}" --prefix "$stage/$arch" --strip >/dev/null
  mkdir -p "$stage/$name/$arch"
  cp "$stage/$arch/bin/unpack7z.dll" "$stage/$arch/lib/unpack7z.dll.a" "$stage/$name/$arch/"
done
mkdir -p "$stage/$name/include"
cp "$root/include/unpack7z.h" "$stage/$name/include/"
cp "$root/README.md" "$root/LICENSE" "$stage/$name/"
if [[ -d $root/examples ]]; then cp -r "$root/examples" "$stage/$name/"; fi

rm -f "$out/$name.zip"
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
echo "$out/$name.zip"
(cd "$stage" && find "$name" -type f | sort | sed 's/^/  /')
