#!/bin/bash
# Builds the sample setup program: a 7z archive of samples/payload plus a
# generated data file large enough to watch the progress bar, made into a
# setup program around the given stub with `unpack7z --make-setup`. The
# recipe is fixed, so every build makes the same archive.
#
#   make_sample.sh UNPACK7Z STUB OUTPUT [STUB OUTPUT]...
#
# Each STUB (the Linux console stub, a Windows stub) gets its own OUTPUT.
set -euo pipefail
unpack7z=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r "$here/payload" "$work/payload"
# 70 MiB (73,200,000 bytes) of numbered text lines: compressible, but enough work to show progress.
awk 'BEGIN { for (i = 0; i < 1200000; i++) printf "record %08d: the quick brown fox jumps over the lazy dog\n", i }' \
  > "$work/payload/data/records.txt"
find "$work/payload" -exec touch -h -d '2026-01-01 12:00:00 UTC' {} +

(cd "$work/payload" && 7zz a -t7z -bd -bso0 -bsp0 -m0=BCJ -m1=LZMA -mf=off "$work/payload.7z" .)
while (($# >= 2)); do
  # bin/sample-app is a shell script: only the Linux setup program offers to run it.
  run=(--run bin/sample-app)
  [[ $2 == *.exe ]] && run=()
  "$unpack7z" --make-setup "$2" --title "Sample App" \
    --text "This installs the sample application of unpack7z: a small program, its data and its documents." \
    --dir '%LOCALAPPDATA%\Sample App' "${run[@]}" --stub "$1" "$work/payload.7z" >/dev/null
  shift 2
done
