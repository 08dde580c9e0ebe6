#!/bin/bash
# The setup program installing silently, as a script drives it: the tree it
# installs against `7zz x`, a non-ASCII destination, an existing one, low
# space on a small tmpfs (stop, or write anyway), a damaged archive, a stub
# without a configuration and one with a damaged configuration; and the
# `unpack7z --make-setup` refusals.
#
#   silent_install_test.sh UNPACK7Z STUB WORKDIR [RUNNER]
#
# UNPACK7Z is the Linux command that makes the setup programs. STUB is the
# Linux console stub (switches --dest DIR, --yes) without RUNNER, or a
# Windows stub (/S /D=DIR /Y) run by RUNNER, a Wine wrapper such as
# wine64-run.sh.
set -uo pipefail
unpack7z=$1
stub=$2
work=$3
runner=${4:-}
umount "$work/small-disk" 2>/dev/null  # left mounted by a run that was killed
rm -rf "$work" && mkdir -p "$work"
# Absolute paths: the payloads are made from inside their own directories.
work=$(realpath "$work") unpack7z=$(realpath "$unpack7z") stub=$(realpath "$stub")
[[ -n $runner ]] && runner=$(realpath "$runner")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
expect_exit() {
  local name=$1 expected=$2 actual=$3
  if [[ "$actual" -eq "$expected" ]]; then pass; else fail "$name: exit $actual, expected $expected"; fi
}
expect_message() {
  local name=$1 pattern=$2 file=$3
  if grep -q -- "$pattern" "$file"; then pass; else fail "$name: no '$pattern' in: $(cat "$file")"; fi
}
same_tree() {
  local name=$1 actual=$2 expected=$3
  if diff -r "$actual" "$expected" >"$work/diff.txt" 2>&1; then pass
  else fail "$name: trees differ: $(head -5 "$work/diff.txt")"; fi
}

# install NAME SETUP DEST [yes]: a silent install; output in $work/NAME.stderr.
install() {
  local name=$1 setup=$2 dest=$3 yes=${4:-}
  if [[ -n "$runner" ]]; then
    local switches=(/S)
    [[ -n "$yes" ]] && switches+=(/Y)
    "$runner" "$setup" "${switches[@]}" "/D=Z:${dest//\//\\}" >"$work/$name.stdout" 2>"$work/$name.stderr" </dev/null
  else
    local switches=(--quiet --dest "$dest")
    [[ -n "$yes" ]] && switches+=(--yes)
    "$setup" "${switches[@]}" >"$work/$name.stdout" 2>"$work/$name.stderr" </dev/null
  fi
}
ext=""
[[ -n "$runner" ]] && ext=.exe

# --- payloads, made with 7zz, and what `7zz x` extracts from them ----------------
payload=$work/payload
mkdir -p "$payload/bin" "$payload/data/empty dir" "$payload/docs"
printf 'app\n' >"$payload/bin/app.txt"
printf '' >"$payload/data/empty.cfg"
for i in $(seq 1 40); do printf 'line %d of the data file\n' $(seq 1 400) >"$payload/data/part$i.txt"; done
printf 'Grüße, 日本語\n' >"$payload/docs/grüße 日本.txt"
head -c 3000000 /dev/urandom >"$payload/data/random.bin"  # larger than the small disk below
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 "$work/payload.7z" .) || { echo "FAIL: 7zz a"; exit 1; }
7zz x -bd -bso0 -bsp0 -o"$work/payload.ref" "$work/payload.7z" >/dev/null || { echo "FAIL: 7zz x"; exit 1; }
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 -m0=Copy "$work/copy.7z" bin docs) >/dev/null
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 -m0=PPMd "$work/ppmd.7z" docs) >/dev/null

make_setup() { # OUT PAYLOAD [more options]
  local out=$1 payload=$2
  shift 2
  "$unpack7z" --make-setup "$out" --title "Test Setup Grüße" --text "A test payload" \
    --dir '%LOCALAPPDATA%\Test Setup' --run bin/app.txt --stub "$stub" "$@" "$payload" \
    >"$out.log" 2>&1
}

# --- --make-setup ------------------------------------------------------------------
make_setup "$work/setup$ext" "$work/payload.7z"
expect_exit "make-setup" 0 $?
expect_message "make-setup" "^wrote .*setup$ext: .* bytes: stub" "$work/setup$ext.log"
"$unpack7z" --list "$work/setup$ext" >"$work/list.txt" 2>&1
expect_exit "list of a setup program" 0 $?
make_setup "$work/ppmd$ext" "$work/ppmd.7z"
expect_exit "make-setup PPMd" 3 $?
expect_message "make-setup PPMd" "uses PPMd, which is not supported" "$work/ppmd$ext.log"
[[ ! -e "$work/ppmd$ext" ]] && pass || fail "make-setup PPMd: wrote a setup program"
make_setup "$work/text$ext" "$payload/bin/app.txt"
expect_exit "make-setup not 7z" 1 $?
expect_message "make-setup not 7z" "is not a 7z archive" "$work/text$ext.log"
make_setup "$work/twice$ext" "$work/payload.7z" --stub "$work/setup$ext"
expect_exit "make-setup on a setup program" 64 $?
expect_message "make-setup on a setup program" "already has data appended" "$work/twice$ext.log"
"$unpack7z" --make-setup "$work/notitle$ext" --stub "$stub" "$work/payload.7z" >"$work/notitle.log" 2>&1
expect_exit "make-setup without --title" 64 $?

# --- installs ----------------------------------------------------------------------
dest="$work/dest Grüße 日本/app"
install fresh "$work/setup$ext" "$dest"
expect_exit "non-ASCII destination" 0 $?
same_tree "non-ASCII destination" "$dest" "$work/payload.ref"

# Into an existing destination: archive files replaced, others kept.
printf 'changed' >"$dest/bin/app.txt"
printf 'mine' >"$dest/keep.txt"
install again "$work/setup$ext" "$dest"
expect_exit "existing destination" 0 $?
[[ $(cat "$dest/keep.txt" 2>/dev/null) == mine ]] && pass || fail "existing destination: keep.txt lost"
rm -f "$dest/keep.txt"
same_tree "existing destination" "$dest" "$work/payload.ref"

# Damaged archive data: a byte of the Copy folder's data is changed.
make_setup "$work/damaged$ext" "$work/copy.7z"
archive_at=$(( $(stat -c %s "$work/damaged$ext") - $(stat -c %s "$work/copy.7z") ))
printf 'X' | dd of="$work/damaged$ext" bs=1 seek=$((archive_at + 32 + 2)) conv=notrunc status=none
install damaged "$work/damaged$ext" "$work/dest-damaged"
expect_exit "damaged archive" 3 $?
expect_message "damaged archive" "the archive is damaged" "$work/damaged.stderr"

# A stub without configuration, and one whose configuration is damaged.
cp "$stub" "$work/bare$ext"
install bare "$work/bare$ext" "$work/dest-bare"
expect_exit "stub without configuration" 2 $?
expect_message "stub without configuration" "holds no configuration" "$work/bare.stderr"
cp "$work/setup$ext" "$work/badconfig$ext"
printf 'x' | dd of="$work/badconfig$ext" bs=1 seek=$(( $(stat -c %s "$stub") + 14 )) conv=notrunc status=none
install badconfig "$work/badconfig$ext" "$work/dest-badconfig"
expect_exit "damaged configuration" 2 $?
expect_message "damaged configuration" "configuration is damaged" "$work/badconfig.stderr"
[[ ! -e "$work/dest-bare" && ! -e "$work/dest-badconfig" ]] && pass ||
  fail "a stub without a usable configuration created its destination"

# Low space: a 1 MiB tmpfs, too small for random.bin.
small="$work/small-disk"
mkdir -p "$small"
if mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
  install lowspace "$work/setup$ext" "$small/no"
  expect_exit "low space" 5 $?
  expect_message "low space" "not enough free space for a file of .* free); stopping" "$work/lowspace.stderr"
  rm -rf "${small:?}/no"
  install lowspace-yes "$work/setup$ext" "$small/yes" yes
  expect_exit "low space, write anyway" 3 $?
  expect_message "low space, write anyway" "writing it anyway" "$work/lowspace-yes.stderr"
  expect_message "low space, write anyway" "disk is full" "$work/lowspace-yes.stderr"
  umount "$small"
else
  echo "SKIP: low space (cannot mount a tmpfs here)"
fi

echo "silent installs: $passes passed, $failures failed"
((failures == 0))
