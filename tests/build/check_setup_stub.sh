#!/bin/bash
# check_setup_stub.sh OBJDUMP STUB [MAX_BYTES]
#
# The setup stub is one file that travels in every setup program: it
# imports only system DLLs (the library and the C++ runtime are linked in),
# and, when MAX_BYTES is given, is at most that large.
set -euo pipefail
objdump=$1
stub=$2
max=${3:-}

status=0
fail() {
  echo "FAIL: $(basename "$stub"): $*" >&2
  status=1
}
system_dlls='^(kernel32|user32|gdi32|comctl32|shell32|ole32|oleaut32|advapi32|comdlg32|shlwapi|msvcrt|uxtheme)\.dll$'
imports=$("$objdump" -p "$stub" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | sort -u)
while IFS= read -r dll; do
  [[ -z $dll ]] && continue
  grep -qiE "$system_dlls" <<<"$dll" || fail "imports $dll, which is not a system DLL"
done <<<"$imports"
size=$(stat -c %s "$stub")
if [[ -n $max ]] && ((size > max)); then
  fail "$size bytes ($((size / 1024)) KiB), over its limit of $max bytes ($((max / 1024)) KiB)"
fi
echo "$(basename "$stub"): $size bytes; imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
