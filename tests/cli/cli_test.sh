#!/bin/bash
# The unpack7z command, driven as a person or a script would drive it:
# exit codes and messages (what failed and where), bad arguments, --list,
# --offset, DEST creation, extraction compared with `7zz x` (contents and
# modification times), progress across folders, and Ctrl-C.
#
#   cli_test.sh RUNNER COMMAND FIXTURES SAMPLE WORKDIR
#
# RUNNER is empty for a native command, or a wrapper such as wine64-run.sh
# for unpack7z.exe. Paths given to a Windows command go through `winepath`
# style Z: names.
set -uo pipefail
runner=$1
command=$2
fixtures=$3
sample=$4
work=$5
umount "$work/small-disk" 2>/dev/null  # left mounted by a run that was killed
rm -rf "$work" && mkdir -p "$work"

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# A path as the command sees it.
arg_path() {
  if [[ -n "$runner" ]]; then echo "Z:${1//\//\\}"; else echo "$1"; fi
}

run() {
  local out=$1
  shift
  if [[ -n "$runner" ]]; then
    "$runner" "$command" "$@" >"$out.stdout" 2>"$out.stderr" </dev/null
  else
    "$command" "$@" >"$out.stdout" 2>"$out.stderr" </dev/null
  fi
}

expect_exit() {
  local name=$1 expected=$2 actual=$3
  if [[ "$actual" -eq "$expected" ]]; then pass; else fail "$name: exit $actual, expected $expected"; fi
}

expect_message() {
  local name=$1 pattern=$2 file=$3
  if grep -q -- "$pattern" "$file"; then pass; else fail "$name: no '$pattern' in: $(cat "$file")"; fi
}

# Files, types, contents and (for files with data) modification times.
same_tree() {
  local name=$1 actual=$2 expected=$3
  if ! diff -r "$actual" "$expected" >"$work/diff.txt" 2>&1; then
    fail "$name: trees differ: $(head -5 "$work/diff.txt")"
    return
  fi
  local mismatch
  mismatch=$(cd "$expected" && find . -type f -size +0 -printf '%P\n' | while IFS= read -r f; do
    [[ $(stat -c %Y "$expected/$f") == $(stat -c %Y "$actual/$f") ]] || echo "$f"
  done)
  if [[ -n "$mismatch" ]]; then fail "$name: times differ: $mismatch"; else pass; fi
}

# --- arguments ---------------------------------------------------------------
run "$work/help" --help
expect_exit help 0 $?
expect_message help "usage: unpack7z" "$work/help.stdout"

run "$work/noargs"
expect_exit "no arguments" 64 $?

run "$work/missing" "$(arg_path "$work/does-not-exist.7z")" "$(arg_path "$work/dest-missing")"
expect_exit "missing file" 64 $?
[[ ! -e "$work/dest-missing" ]] && pass || fail "missing file: DEST was created"

run "$work/badnumber" --offset 12x "$(arg_path "$fixtures/lzma.7z")" "$(arg_path "$work/dest-bad")"
expect_exit "bad number" 64 $?
expect_message "bad number" "not a number" "$work/badnumber.stderr"
[[ ! -e "$work/dest-bad" ]] && pass || fail "bad number: DEST was created"

# --- statuses ------------------------------------------------------------------
head -c 5000 /dev/zero >"$work/not-an-archive.bin"
run "$work/notfound" "$(arg_path "$work/not-an-archive.bin")" "$(arg_path "$work/dest-nf")"
expect_exit "not an archive" 1 $?
expect_message "not an archive" "no 7z archive found within 1 MiB after offset 0" "$work/notfound.stderr"

# Files whose executable headers lie about their tables' sizes (65535 entries
# of 65535 bytes, in a 64-byte file; 65535 sections in a small PE): the
# search for a setup program's archive refuses them, allocating nothing for
# what they declare, and they are no archive; nor are they stubs.
python3 - "$work" <<'PYTHON'
import struct, sys
elf = bytearray(64)
elf[0:6] = b"\x7fELF\x02\x01"
struct.pack_into("<Q", elf, 32, 64)
struct.pack_into("<HH", elf, 54, 0xFFFF, 0xFFFF)
open(sys.argv[1] + "/lying-elf.bin", "wb").write(elf)
pe = bytearray(512)
pe[0:2] = b"MZ"
struct.pack_into("<I", pe, 0x3C, 0x40)
pe[0x40:0x44] = b"PE\0\0"
struct.pack_into("<H", pe, 0x46, 0xFFFF)
open(sys.argv[1] + "/lying-pe.bin", "wb").write(pe)
PYTHON
for name in lying-elf lying-pe; do
  run "$work/$name" "$(arg_path "$work/$name.bin")" "$(arg_path "$work/dest-$name")"
  expect_exit "$name" 1 $?
  expect_message "$name" "no 7z archive found within 1 MiB after offset 0" "$work/$name.stderr"
  run "$work/l-$name" --list "$(arg_path "$work/$name.bin")"
  expect_exit "list $name" 1 $?
  expect_message "list $name" "no 7z archive found" "$work/l-$name.stderr"
  # What they declare would be 4 GiB (2.6 MB for the PE); the command stays small.
  if [[ -z "$runner" && -x /usr/bin/time ]]; then
    /usr/bin/time -f %M -o "$work/$name.rss" "$command" --list "$work/$name.bin" >/dev/null 2>&1
    rss=$(tail -n 1 "$work/$name.rss")
    ((rss < 262144)) && pass || fail "$name: $rss KiB resident"
  fi
  run "$work/s-$name" --make-setup "$(arg_path "$work/s-$name.exe")" --title T \
    --stub "$(arg_path "$work/$name.bin")" "$(arg_path "$fixtures/lzma.7z")"
  expect_exit "stub $name" 64 $?
  expect_message "stub $name" "is not a setup stub: not a Windows or Linux program" \
    "$work/s-$name.stderr"
done

run "$work/header" "$(arg_path "$fixtures/encrypted_header.7z")" "$(arg_path "$work/dest-h")"
expect_exit "encrypted header" 2 $?
expect_message "encrypted header" "the archive header could not be read: the header is encrypted" \
  "$work/header.stderr"

# A header cut off, one with a changed byte, and a packed header (as `7zz a`
# writes it by default) whose first byte is changed: three different reasons.
head -c -200 "$fixtures/lzma.7z" >"$work/cut.7z"
cp "$fixtures/plain_header.7z" "$work/badheader.7z"
printf 'Q' | dd of="$work/badheader.7z" bs=1 seek=$(($(stat -c %s "$work/badheader.7z") - 30)) \
  conv=notrunc status=none
cp "$fixtures/lzma2_default.7z" "$work/badpacked.7z"
# The packed header lies at the pack position that the small header at the
# end names (kEncodedHeader, kPackInfo, then the position as a 7z number).
packed_at=$(python3 - "$work/badpacked.7z" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
offset, = struct.unpack_from("<Q", data, 12)
at = 32 + offset
assert data[at] == 0x17 and data[at + 1] == 0x06, "no encoded header"
first, at, mask, value = data[at + 2], at + 3, 0x80, 0
for i in range(8):
    if first & mask == 0:
        value |= (first & (mask - 1)) << (8 * i)
        break
    value |= data[at] << (8 * i)
    at += 1
    mask >>= 1
print(32 + value)
EOF
)
printf '\x5A' | dd of="$work/badpacked.7z" bs=1 seek="$packed_at" conv=notrunc status=none
for case in "cut|the archive is cut short" "badheader|the header is damaged (header CRC mismatch)" \
  "badpacked|the packed header is damaged"; do
  name=${case%%|*} reason=${case#*|}
  run "$work/h-$name" "$(arg_path "$work/$name.7z")" "$(arg_path "$work/dest-$name")"
  expect_exit "header $name" 2 $?
  expect_message "header $name" "the archive header could not be read: .*$reason" "$work/h-$name.stderr"
  run "$work/l-$name" --list "$(arg_path "$work/$name.7z")"
  expect_exit "list, header $name" 2 $?
  expect_message "list, header $name" "the archive header could not be read: .*$reason" \
    "$work/l-$name.stderr"
done

run "$work/nosize" --size 10 "$(arg_path "$fixtures/lzma.7z")" "$(arg_path "$work/dest-size")"
expect_exit "--size is gone" 64 $?

# --- why an extraction failed, and where -------------------------------------
run "$work/swap4" "$(arg_path "$fixtures/swap4.7z")" "$(arg_path "$work/dest-swap4")"
expect_exit "unsupported method" 3 $?
expect_message "unsupported method" "Swap4 is not supported; unpack7z reads LZMA, .*Copy" \
  "$work/swap4.stderr"

run "$work/encdata" "$(arg_path "$fixtures/encrypted_data.7z")" "$(arg_path "$work/dest-enc")"
expect_exit "encrypted data" 3 $?
expect_message "encrypted data" "is encrypted (7zAES); unpack7z does not decrypt" "$work/encdata.stderr"

# One byte changed inside a stored file: the item 7zz names is the one named.
cp "$fixtures/copy.7z" "$work/crc.7z"
printf 'X' | dd of="$work/crc.7z" bs=1 seek=5000 conv=notrunc status=none
crc_item=$(7zz t "$work/crc.7z" 2>&1 | sed -n 's/^ERROR: CRC Failed : //p' | head -1)
run "$work/crc" "$(arg_path "$work/crc.7z")" "$(arg_path "$work/dest-crc")"
expect_exit "crc mismatch" 3 $?
if [[ -n "$crc_item" ]]; then
  expect_message "crc mismatch" "CRC mismatch in '${crc_item//\\//}'" "$work/crc.stderr"
else
  fail "crc mismatch: 7zz t found no CRC error to compare with"
fi

# Something in the way of an item: the item and the system's reason.
mkdir -p "$work/dest-blocked/readme.txt"
run "$work/blocked" "$(arg_path "$fixtures/lzma.7z")" "$(arg_path "$work/dest-blocked")"
expect_exit "item in the way" 3 $?
expect_message "item in the way" "cannot create 'readme.txt': ." "$work/blocked.stderr"

mkdir -p "$work/dest-filedir"
touch "$work/dest-filedir/nested"
run "$work/filedir" "$(arg_path "$fixtures/lzma.7z")" "$(arg_path "$work/dest-filedir")"
expect_exit "file where a directory goes" 3 $?
expect_message "file where a directory goes" "cannot create 'nested/.*('nested' is a file, not a directory)" \
  "$work/filedir.stderr"

# An archive made from standard input stores its item without a name: the
# item is named by its number, and nothing is made for it.
printf 'from standard input' | 7zz a -bso0 -bsp0 -si "$work/stdin.7z"
run "$work/stdin" "$(arg_path "$work/stdin.7z")" "$(arg_path "$work/dest-stdin")"
expect_exit "item without a name" 3 $?
expect_message "item without a name" "item 1 of 1 has no usable name" "$work/stdin.stderr"
if [[ -z "$(ls -A "$work/dest-stdin" 2>/dev/null)" ]]; then pass; else fail "item without a name: made $(ls -A "$work/dest-stdin")"; fi

# --- DEST ------------------------------------------------------------------------
# Missing, with missing parents, for an archive of top-level files only.
mkdir -p "$work/flat"
printf 'one\n' >"$work/flat/one.txt"
printf 'two\n' >"$work/flat/two.txt"
(cd "$work/flat" && 7zz a -t7z -bd -bso0 -bsp0 -m0=LZMA "$work/flat.7z" one.txt two.txt)
run "$work/newdest" --quiet "$(arg_path "$work/flat.7z")" "$(arg_path "$work/new/parent/dest")"
expect_exit "missing DEST" 0 $?
same_tree "missing DEST" "$work/new/parent/dest" "$work/flat"

# Extracting into a DEST that holds other files leaves them alone.
mkdir -p "$work/keep"
echo keep >"$work/keep/keep.txt"
run "$work/keepdest" --quiet "$(arg_path "$work/flat.7z")" "$(arg_path "$work/keep")"
expect_exit "DEST with other files" 0 $?
[[ -f "$work/keep/keep.txt" && -f "$work/keep/one.txt" ]] && pass ||
  fail "DEST with other files: keep.txt or one.txt missing"

# A DEST in the \\?\ form (and so any UNC one): the chain starts below the
# volume, as it starts below a drive.
if [[ -n "$runner" ]]; then
  run "$work/longdest" --quiet "$(arg_path "$work/flat.7z")" "\\\\?\\$(arg_path "$work/long/dest")"
  expect_exit '\\?\ DEST' 0 $?
  same_tree '\\?\ DEST' "$work/long/dest" "$work/flat"
fi

# DEST below a file cannot be created.
touch "$work/plainfile"
run "$work/badparent" "$(arg_path "$work/flat.7z")" "$(arg_path "$work/plainfile/dest")"
expect_exit "DEST below a file" 73 $?
expect_message "DEST below a file" "cannot create" "$work/badparent.stderr"

# --- --offset: where the search for the archive starts ---------------------------
stub_offset=$(cat "$fixtures/stub.offset")
for case in "0 0" "$stub_offset 0" "$((stub_offset + 1)) 1"; do
  read -r offset expected <<<"$case"
  run "$work/offset-$offset" --quiet --offset "$offset" "$(arg_path "$fixtures/stub.bin")" \
    "$(arg_path "$work/out-offset-$offset")"
  expect_exit "--offset $offset" "$expected" $?
done
same_tree "--offset $stub_offset" "$work/out-offset-$stub_offset" "$fixtures/stub.ref"

# --- --list ------------------------------------------------------------------------
# Names and sizes as the reference extraction has them; methods as 7zz names them.
run "$work/list" --list "$(arg_path "$fixtures/lzma.7z")"
expect_exit "list" 0 $?
tr -d '\r' <"$work/list.stdout" >"$work/list.txt"
listed=$(sed -n '3,/^---/p' "$work/list.txt" | sed '$d' | cut -c27-38,48- |
  sed -E 's/^ *([0-9]*) */\1|/; s|/$||' | sort)
expected_list=$(cd "$fixtures/lzma.ref" && find . -mindepth 1 \( -type d -printf '|%P\n' \) -o \
  \( -type f -printf '%s|%P\n' \) | sort)
[[ "$listed" == "$expected_list" ]] && pass ||
  fail "list: items differ: $(diff <(echo "$listed") <(echo "$expected_list") | head -5)"
for case in "bcj_lzma|BCJ LZMA:" "bcj2|BCJ2 LZMA:" "copy|Copy" "ppmd|PPMd"; do
  name=${case%%|*} methods=${case#*|}
  run "$work/list-$name" --list "$(arg_path "$fixtures/$name.7z")"
  expect_exit "list $name" 0 $?
  expect_message "list $name" "^ *0 .*  $methods" "$work/list-$name.stdout"
done
run "$work/list-none" --list "$(arg_path "$work/not-an-archive.bin")"
expect_exit "list without an archive" 1 $?

run "$work/total" --total "$(arg_path "$fixtures/lzma.7z")"
expect_exit total 0 $?
expected_total=$(find "$fixtures/lzma.ref" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
[[ "$(tr -d '\r' <"$work/total.stdout")" == "$expected_total" ]] && pass ||
  fail "total: $(cat "$work/total.stdout") != $expected_total"

# --- extraction against 7zz x --------------------------------------------------
for name in lzma bcj_lzma bcj2 copy times nonsolid; do
  dest="$work/out-$name"
  run "$work/x-$name" --quiet "$(arg_path "$fixtures/$name.7z")" "$(arg_path "$dest")"
  expect_exit "extract $name" 0 $?
  same_tree "extract $name" "$dest" "$fixtures/$name.ref"
done

if [[ -f "$sample" ]]; then
  run "$work/sample" "$(arg_path "$sample")" "$(arg_path "$work/out-sample")"
  expect_exit sample 0 $?
  expect_message sample "extracted" "$work/sample.stderr"
  [[ -f "$work/out-sample/README.txt" && -f "$work/out-sample/data/records.txt" ]] && pass ||
    fail "sample: files missing"
fi

# --- progress across folders -------------------------------------------------------
# A non-solid archive of files of growing size: each folder's count starts
# again at zero, and the bytes done must still pass every quarter in order.
mkdir -p "$work/growing"
for i in $(seq 1 120); do head -c $((i * 900)) /dev/zero | tr '\0' 'g' >"$work/growing/f$i.txt"; done
(cd "$work/growing" && 7zz a -t7z -bd -bso0 -bsp0 -ms=off -m0=LZMA "$work/growing.7z" .)
run "$work/progress" "$(arg_path "$work/growing.7z")" "$(arg_path "$work/out-growing")"
expect_exit progress 0 $?
read -r -a quarters <<<"$(tr -d '\r' <"$work/progress.stderr" | sed -nE 's/^([0-9]+)%.*/\1/p' | tr '\n' ' ')"
[[ ${#quarters[@]} -eq 4 && $((quarters[0] / 25)) -eq 1 && $((quarters[1] / 25)) -eq 2 &&
   $((quarters[2] / 25)) -eq 3 && ${quarters[3]} -eq 100 ]] && pass ||
  fail "progress: the quarters seen were: ${quarters[*]}"
same_tree progress "$work/out-growing" "$work/growing"

# --- a full disk (native, where a small tmpfs can be mounted) -------------------------
# The question's answer without a terminal, the message on its own line, and
# with --yes the file that could not be written, with the reason.
small="$work/small-disk"
mkdir -p "$small"
if [[ -z "$runner" ]] && mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
  run "$work/full" "$fixtures/lzma.7z" "$small/no"
  expect_exit "low space" 5 $?
  expect_message "low space" "^unpack7z: not enough free space in $small/no for a file of .* free); stopping (--yes writes it anyway)" "$work/full.stderr"
  rm -rf "${small:?}/no"
  run "$work/full-yes" --yes "$fixtures/lzma.7z" "$small/yes"
  expect_exit "disk full" 3 $?
  expect_message "disk full" "cannot write '.*': the disk is full" "$work/full-yes.stderr"
  umount "$small"
else
  echo "SKIP: full disk (no tmpfs mount here)"
fi

# --- Ctrl-C (native only: signals do not cross into wine here) -------------------
if [[ -z "$runner" ]]; then
  big="$work/big.7z"
  head -c $((256 * 1024 * 1024)) /dev/zero | tr '\0' 'a' >"$work/big.txt"
  7zz a -t7z -bd -bso0 -bsp0 -m0=LZMA:d=1m -mx=1 "$big" "$work/big.txt" >/dev/null
  rm -f "$work/big.txt"
  mkdir -p "$work/out-big"
  "$command" "$big" "$work/out-big" 2>"$work/big.stderr" &
  pid=$!
  for _ in $(seq 1 500); do
    grep -q "25%" "$work/big.stderr" 2>/dev/null && break
    sleep 0.01
  done
  kill -INT "$pid"
  wait "$pid"
  status=$?
  expect_exit "ctrl-c" 5 "$status"
  expect_message "ctrl-c" "cancelled" "$work/big.stderr"
  [[ -f "$work/out-big/big.txt" ]] && pass || fail "ctrl-c: the partly written file is gone"
  rm -rf "$work/out-big" "$big"
fi

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
