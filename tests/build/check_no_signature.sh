#!/bin/bash
# check_no_signature.sh IMAGE...
#
# No library image may hold the six-byte 7z signature: a setup program with
# the library inside it would otherwise look like an archive at that spot to
# the signature search. The library builds the constant at start-up instead.
set -euo pipefail
signature=$(printf '7z\274\257\047\034')
status=0
for image in "$@"; do
  if LC_ALL=C grep -qaF -- "$signature" "$image"; then
    offset=$(LC_ALL=C grep -obaF -- "$signature" "$image" | head -n1 | cut -d: -f1)
    echo "FAIL: $image holds the 7z signature at offset $offset" >&2
    status=1
  else
    echo "$(basename "$image"): no 7z signature"
  fi
done
exit $status
