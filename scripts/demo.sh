#!/bin/bash
# scripts/demo.sh: the main job, for a newcomer.
#
# Builds the library, the unpack7z command and the setup stub (Release,
# Linux), makes the sample setup program from samples/payload with
# `unpack7z --make-setup`, and installs it with the setup program itself
# (the stub's Linux console build, silent, with the command's progress
# line). When the MinGW cross compiler is there it also makes the Windows
# sample-setup.exe, and says how to run it under Wine.
#
#   bash scripts/demo.sh [DEST]      (DEST defaults to out/sample)
#
# DEST is installed into as the setup program does it: created when
# missing, files of the archive's names replaced, everything else left as
# it is.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/out/demo
dest=$(realpath -m "${1:-$root/out/sample}")  # the setup program takes full paths only

packages=(cmake g++ make 7zip)
missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "== building into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUNPACK7Z_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target unpack7z_cli setup_stub sample >/dev/null

echo "== the sample setup program: $build/sample-setup ($(stat -c %s "$build/sample-setup") bytes)"
echo "   made with: unpack7z --make-setup sample-setup --title 'Sample App' --run bin/sample-app \\"
echo "              --stub setup-stub payload.7z"
echo
# The setup program creates DEST when it is missing and replaces files of
# the same name in it; nothing else in DEST is touched. (A failed install
# into a DEST it created removes DEST again.)
echo "== installing it: $build/sample-setup --dest $dest"
"$build/sample-setup" --dest "$dest"
echo
echo "== what the archive holds, now in $dest (unpack7z --list):"
"$build/unpack7z" --list "$build/sample-setup"

echo
windows=$root/out/demo-win32
if command -v i686-w64-mingw32-g++-posix >/dev/null; then
  echo "== the Windows setup program: building the i686 stub into $windows"
  cmake -S "$root" -B "$windows" -DCMAKE_BUILD_TYPE=Release -DUNPACK7Z_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  cmake --build "$windows" -j2 --target setup_stub >/dev/null
  bash "$root/samples/make_sample.sh" "$build/unpack7z" "$windows/setup-stub.exe" "$build/sample-setup.exe"
  echo "$build/sample-setup.exe ($(stat -c %s "$build/sample-setup.exe") bytes; its stub $(stat -c %s "$windows/setup-stub.exe") bytes)"
  cat <<TEXT
Run it under Wine (32-bit: Debian's wine32; wine64 runs the x64 stub from a
build with cmake/mingw-x86_64.cmake):
  wine $build/sample-setup.exe                        # the window
  wine $build/sample-setup.exe /S /D=Z:\\tmp\\sample   # silent, into /tmp/sample
On Windows, copy it there and double-click it.
TEXT
else
  cat <<TEXT
== the Windows setup program
Install Debian's g++-mingw-w64-i686-posix to build the Windows stub, then:
  cmake -S . -B out/win32 -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
  cmake --build out/win32 --target setup_stub
  bash samples/make_sample.sh $build/unpack7z out/win32/setup-stub.exe $build/sample-setup.exe
and run it under Wine (Debian's wine32):
  wine $build/sample-setup.exe                        # the window
  wine $build/sample-setup.exe /S /D=Z:\\tmp\\sample   # silent, into /tmp/sample
TEXT
fi
