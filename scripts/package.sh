#!/bin/bash
# scripts/package.sh: the release zip for Windows host authors.
#
#   bash scripts/package.sh [WIN32_BUILD WIN64_BUILD]
#
# Without arguments it builds the i686 and x64 DLLs (Release, no tests) in
# out/package/; with two build directories it installs from those instead.
# The zip, out/package/unpack7z-VERSION-windows.zip, holds:
#   include/unpack7z.h
#   x86/unpack7z.dll                       32-bit, stripped
#   x86/unpack7z.lib                       its import library for Visual Studio (MSVC format)
#   x86/unpack7z.dll.a                     its import library for MinGW
#   x86/unpack7z.def                       the exports the import libraries were made from
#   x64/...                                64-bit, the same four files
#   Plugins/x86-unicode/nsUnpack7z.dll     the NSIS plugin for NSIS 3's default target
#   Plugins/amd64-unicode/nsUnpack7z.dll   the NSIS plugin for amd64-unicode installers
#   examples/                              the example hosts and the example NSIS installer
#   README.md, LICENSE, docs/              the README, the licence and the guides
# It needs llvm-dlltool (Debian package llvm) for the .lib files, and NSIS's
# plugin API (nsis-pluginapi) for the plugins.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${UNPACK7Z_OUT:-$root/out}/package
version=$(sed -n 's/^set(UNPACK7Z_VERSION \([0-9.]*\))$/\1/p' "$root/cmake/install.cmake")
name=unpack7z-$version-windows

build() { # dir toolchain
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNPACK7Z_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$2" >/dev/null
  cmake --build "$1" -j "${UNPACK7Z_JOBS:-2}" --target unpack7z nsis_plugin >/dev/null
}

if (($# == 2)); then
  win32=$(cd "$1" && pwd)
  win64=$(cd "$2" && pwd)
  cmake --build "$win32" -j "${UNPACK7Z_JOBS:-2}" --target unpack7z nsis_plugin >/dev/null
  cmake --build "$win64" -j "${UNPACK7Z_JOBS:-2}" --target unpack7z nsis_plugin >/dev/null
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

# MSVC's import library comes from the .def the DLL was linked with.
# llvm-dlltool makes short import objects, which an x86 host links with
# /SAFESEH, Visual Studio's default (MinGW's .dll.a cannot be). With -k the
# symbols keep the __stdcall decoration MSVC callers use (_InitExtraction@4)
# while the names imported are the undecorated ones the DLL exports.
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14 || true)
if [[ -z $dlltool ]]; then
  echo "package.sh: llvm-dlltool not found (apt-get install llvm)" >&2
  exit 1
fi

stage=$out/stage
rm -rf "$stage" && mkdir -p "$stage/$name"
for pair in "x86:$win32:i386" "x64:$win64:i386:x86-64"; do
  IFS=: read -r arch build machine <<<"$pair"
  cmake --install "$build" --prefix "$stage/$arch" --strip >/dev/null
  mkdir -p "$stage/$name/$arch"
  cp "$stage/$arch/bin/unpack7z.dll" "$stage/$arch/lib/unpack7z.dll.a" "$build/unpack7z.def" \
    "$stage/$name/$arch/"
  "$dlltool" -m "$machine" -k -d "$build/unpack7z.def" -l "$stage/$name/$arch/unpack7z.lib"
done
mkdir -p "$stage/$name/include"
cp "$root/include/unpack7z.h" "$stage/$name/include/"
cp "$root/README.md" "$root/LICENSE" "$stage/$name/"
if [[ -d $root/docs ]]; then cp -r "$root/docs" "$stage/$name/"; fi
if [[ -d $root/examples ]]; then cp -r "$root/examples" "$stage/$name/"; fi
# The NSIS plugin in NSIS's own layout, for !addplugindir.
for pair in "x86-unicode:$win32" "amd64-unicode:$win64"; do
  IFS=: read -r target build <<<"$pair"
  mkdir -p "$stage/$name/Plugins/$target"
  cp "$build/nsis/nsUnpack7z.dll" "$stage/$name/Plugins/$target/"
done

rm -f "$out/$name.zip"
(cd "$stage" && zip -q -r -X "$out/$name.zip" "$name")
echo "$out/$name.zip"
(cd "$stage" && find "$name" -type f | sort | sed 's/^/  /')
