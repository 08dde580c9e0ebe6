#!/bin/bash
# check_plugin_image.sh OBJDUMP PLUGIN.dll
#
# The NSIS plugin exports exactly its two functions, undecorated, and imports
# only system DLLs: the library and the C++ runtime are linked in.
set -euo pipefail
dump=$("$1" -p "$2")
status=0
fail() { echo "FAIL: $(basename "$2"): $1" >&2; status=1; }

exports=$(awk '
  /^\[Ordinal\/Name Pointer\] Table/ { inTable = 1; next }
  inTable && /^[[:space:]]*$/ { inTable = 0 }
  inTable && match($0, /\[ *[0-9]+\]/) {
    name = substr($0, RSTART + RLENGTH); sub(/^[[:space:]]+/, "", name); print name
  }' <<<"$dump" | sort)
[[ $exports == $'Extract\nGetTotalSize' ]] || fail "exports are: $(tr '\n' ' ' <<<"$exports")" "$2"

imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | sort -u)
[[ -n $imports ]] || fail "no import table found" "$2"
while IFS= read -r name; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll | user32.dll | advapi32.dll | api-ms-win-*.dll) ;;
    *) fail "imports $name, which is not a system DLL" "$2" ;;
  esac
done <<<"$imports"
((status == 0)) && echo "$(basename "$2"): exports $(tr '\n' ' ' <<<"$exports"); imports $(tr '\n' ' ' <<<"$imports")"
exit $status
