#!/bin/bash
# check_dll_image.sh OBJDUMP DLL [MAX_BYTES]
#
# The DLL must export exactly EndExtraction, ExtractAllFiles, GetTotalFilesSize
# and InitExtraction, undecorated, at ordinals 1 to 4 in that order, import
# only from system DLLs (no libstdc++, libgcc or winpthread beside it), and,
# when MAX_BYTES is given, be at most that large.
set -euo pipefail
objdump=$1
dll=$2
max=${3:-}

dump=$("$objdump" -p "$dll")
status=0
fail() {
  echo "FAIL: $(basename "$dll"): $*" >&2
  status=1
}

# "[Ordinal/Name Pointer] Table" rows read "[ N] Name", N counting from the
# ordinal base.
base=$(sed -n 's/^Ordinal Base[[:space:]]*//p' <<<"$dump" | head -n1)
exports=$(awk -v base="${base:-0}" '
  /^\[Ordinal\/Name Pointer\] Table/ { inTable = 1; next }
  inTable && /^[[:space:]]*$/ { inTable = 0 }
  inTable && match($0, /\[ *[0-9]+\]/) {
    n = substr($0, RSTART + 1, RLENGTH - 2) + 0
    name = substr($0, RSTART + RLENGTH); sub(/^[[:space:]]+/, "", name)
    print (n + base) " " name
  }' <<<"$dump" | sort -n)
expected=$'1 EndExtraction\n2 ExtractAllFiles\n3 GetTotalFilesSize\n4 InitExtraction'
if [[ $exports != "$expected" ]]; then
  fail "exports (ordinal name) are"$'\n'"$exports"$'\n'"expected"$'\n'"$expected"
fi
# The first "Export Address Table" line is the count, the second the address.
count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]\{8\}\)$/\1/p' <<<"$dump" |
  head -n1)
if [[ $((16#${count:-0})) -ne 4 ]]; then
  fail "export address table has $((16#${count:-0})) entries, expected 4"
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | sort -u)
if [[ -z $imports ]]; then
  fail "no import table found"
fi
while IFS= read -r name; do
  [[ -z $name ]] && continue
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll | user32.dll | advapi32.dll | api-ms-win-*.dll) ;;
    *) fail "imports $name, which is not a system DLL" ;;
  esac
done <<<"$imports"

size=$(stat -c %s "$dll")
if [[ -n $max ]] && ((size > max)); then
  fail "$size bytes ($((size / 1024)) KiB), over its limit of $max bytes ($((max / 1024)) KiB)"
fi

if [[ $status -eq 0 ]]; then
  echo "$(basename "$dll"): $size bytes; exports and imports as expected"
  echo "exports:"$'\n'"$exports"
  echo "imports: $(tr '\n' ' ' <<<"$imports")"
fi
exit $status
