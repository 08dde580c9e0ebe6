#!/bin/bash
# Builds the sample setup program: the compiled stub followed by a 7z archive
# of samples/payload plus a generated data file large enough to watch the
# progress bar. The recipe is fixed, so every build makes the same archive.
#
#   make_sample.sh STUB_EXECUTABLE OUTPUT
set -euo pipefail
stub=$1
output=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r "$here/payload" "$work/payload"
# 70 MiB (73,200,000 bytes) of numbered text lines: compressible, but enough work to show progress.
awk 'BEGIN { for (i = 0; i < 1200000; i++) printf "record %08d: the quick brown fox jumps over the lazy dog\n", i }' \
  > "$work/payload/data/records.txt"
find "$work/payload" -exec touch -h -d '2026-01-01 12:00:00 UTC' {} +

(cd "$work/payload" && 7zz a -t7z -bd -bso0 -bsp0 -m0=BCJ -m1=LZMA -mf=off "$work/payload.7z" .)
cat "$stub" "$work/payload.7z" > "$output.tmp"
chmod +x "$output.tmp"
mv "$output.tmp" "$output"
