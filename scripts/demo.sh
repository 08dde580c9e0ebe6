#!/bin/bash
# scripts/demo.sh: the main job, for a newcomer.
#
# Builds the library and the unpack7z command (Release, Linux), makes the
# sample setup program (a small stub with a 7z archive appended), and
# extracts it with unpack7z, showing the progress bar.
#
#   bash scripts/demo.sh [DEST]      (DEST defaults to out/sample)
#
# DEST is extracted into as unpack7z does it: created when missing, files of
# the archive's names replaced, everything else left as it is.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/out/demo
dest=${1:-$root/out/sample}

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
cmake --build "$build" -j2 --target unpack7z_cli sample >/dev/null

echo "== the sample setup program: $build/sample-setup"
"$build/sample-setup"
echo
# The command creates DEST when it is missing and replaces files of the same
# name in it; nothing else in DEST is touched, and nothing is deleted.
echo "== extracting it: unpack7z $build/sample-setup $dest"
"$build/unpack7z" "$build/sample-setup" "$dest"
echo
echo "== what the archive holds, now in $dest (unpack7z --list):"
"$build/unpack7z" --list "$build/sample-setup"
