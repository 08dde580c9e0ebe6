#!/bin/bash
# Runs a host program under Wine on test archives and compares what it
# extracted with what `7zz x` made.
#
#   run_host.sh RUNNER HOST DLL FIXTURES WORKDIR
#
# The example hosts (c_host, cpp_host) take ARCHIVE DESTINATION and load
# unpack7z.dll from their own directory; stack_skew_host takes DLL ARCHIVE
# DESTINATION and extracts into DESTINATION\skew0 ... \skew12.
set -uo pipefail
runner=$1 host=$2 dll=$3 fixtures=$4 work=$5
rm -rf "$work" && mkdir -p "$work"
wine_path() { echo "Z:${1//\//\\}"; }

failures=0 passes=0
check_tree() { # name actual expected
  if diff -r "$2" "$3" >"$work/diff.txt" 2>&1; then
    passes=$((passes + 1))
  else
    echo "FAIL: $1: trees differ: $(head -5 "$work/diff.txt")"
    failures=$((failures + 1))
  fi
}

# Encoded headers, LZMA, and BCJ2 with files large enough for the SSE paths.
for archive in lzma bcj2; do
  dest="$work/$archive"
  if [[ $(basename "$host") == stack_skew_host* ]]; then
    "$runner" "$host" "$(wine_path "$dll")" "$(wine_path "$fixtures/$archive.7z")" \
      "$(wine_path "$dest")" </dev/null
    rc=$?
    for skew in 0 4 8 12; do check_tree "$archive at stack offset $skew" "$dest/skew$skew" \
      "$fixtures/$archive.ref"; done
  else
    "$runner" "$host" "$(wine_path "$fixtures/$archive.7z")" "$(wine_path "$dest")" </dev/null
    rc=$?
    check_tree "$archive" "$dest" "$fixtures/$archive.ref"
  fi
  if ((rc == 0)); then passes=$((passes + 1)); else
    echo "FAIL: $archive: $(basename "$host") exited $rc"
    failures=$((failures + 1))
  fi
done
echo "$passes passed, $failures failed"
((failures == 0))
