#!/bin/bash
# check_so_exports.sh NM LIBRARY
#
# The shared library's dynamic symbol table must define exactly the four
# exported functions, as functions with C names; and the stand-in's test
# controls must not be in the library at all.
set -euo pipefail
nm=$1
library=$2

defined=$("$nm" -D --defined-only "$library" | awk '{ print $2 " " $3 }' | sort)
expected=$'T EndExtraction\nT ExtractAllFiles\nT GetTotalFilesSize\nT InitExtraction'
if [[ $defined != "$expected" ]]; then
  echo "FAIL: $(basename "$library") defines (type name)"$'\n'"$defined" >&2
  echo "expected"$'\n'"$expected" >&2
  exit 1
fi
# The controls are the posix_test setters and the writable TheControls();
# the library keeps only a read-only object of default answers.
if "$nm" -C "$library" 2>/dev/null |
    grep -E ' [TtDdBb] .*(posix_test::|posix::TheControls\(\)$)'; then
  echo "FAIL: $(basename "$library") holds the stand-in's test controls" >&2
  exit 1
fi
echo "$(basename "$library") exports exactly: $(awk '{ print $2 }' <<<"$defined" | tr '\n' ' ')"
