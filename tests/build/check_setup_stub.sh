#!/bin/bash
# check_setup_stub.sh OBJDUMP STUB [MAX_BYTES]
#
# The setup stub is one file that travels in every setup program: at start
# it imports only kernel32 and msvcrt (a KnownDLL, always from System32);
# the library and the C++ runtime are linked in, and the other system DLLs
# are bound later, once the DLL search is limited to System32. When
# MAX_BYTES is given, it is at most that large.
set -euo pipefail
objdump=$1
stub=$2
max=${3:-}

status=0
fail() {
  echo "FAIL: $(basename "$stub"): $*" >&2
  status=1
}
system_dlls='^(kernel32|msvcrt)\.dll$'
imports=$("$objdump" -p "$stub" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | sort -u)
while IFS= read -r dll; do
  [[ -z $dll ]] && continue
  grep -qiE "$system_dlls" <<<"$dll" || fail "imports $dll at start, before the DLL search is limited to System32"
done <<<"$imports"
size=$(stat -c %s "$stub")
if [[ -n $max ]] && ((size > max)); then
  fail "$size bytes ($((size / 1024)) KiB), over its limit of $max bytes ($((max / 1024)) KiB)"
fi
echo "$(basename "$stub"): $size bytes; imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
