#!/bin/bash
# The setup program installing silently, as a script drives it: the tree it
# installs against `7zz x`, a non-ASCII destination, an existing one, low
# space on a small tmpfs (stop, or write anyway), a damaged archive, a stub
# without a configuration and one with a damaged configuration; and the
# `unpack7z --make-setup` refusals. Then the destinations refused (relative,
# an unset variable, a drive root, one below a file), a cut setup file,
# failures that name their item (a folder where a file goes; on Windows a
# file held open by another program), the removal of a new folder after a
# failure, and on Windows the switches of deployment tools (/VERYSILENT
# /SUPPRESSMSGBOXES /DIR= /LOG=) and the configured default destination.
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
winpath_of() { echo "Z:${1//\//\\}"; }

# --- payloads, made with 7zz, and what `7zz x` extracts from them ----------------
payload=$work/payload
mkdir -p "$payload/bin" "$payload/data/empty dir" "$payload/docs"
printf 'app\n' >"$payload/bin/app.txt"
printf '' >"$payload/data/empty.cfg"
for i in $(seq 1 40); do printf 'line %d of the data file\n' $(seq 1 400) >"$payload/data/part$i.txt"; done
printf 'Grüße, 日本語\n' >"$payload/docs/grüße 日本.txt"
head -c 3000000 /dev/urandom >"$payload/data/random.bin"  # larger than the small disk below
# Times well before the test: a file the library left unfinished must not
# pass for finished by having, by chance, its item's time.
find "$payload" -exec touch -d '2020-01-02 03:04:05' {} +
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 "$work/payload.7z" .) || { echo "FAIL: 7zz a"; exit 1; }
7zz x -bd -bso0 -bsp0 -o"$work/payload.ref" "$work/payload.7z" >/dev/null || { echo "FAIL: 7zz x"; exit 1; }
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 -m0=Copy "$work/copy.7z" bin docs) >/dev/null
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 -m0=Swap4 -m1=LZMA -mf=off "$work/swap4.7z" docs) >/dev/null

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
make_setup "$work/swap4$ext" "$work/swap4.7z"
expect_exit "make-setup Swap4" 3 $?
expect_message "make-setup Swap4" "uses Swap4, which is not supported" "$work/swap4$ext.log"
[[ ! -e "$work/swap4$ext" ]] && pass || fail "make-setup Swap4: wrote a setup program"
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

# --- destinations refused, and nothing created ------------------------------------
# run_setup NAME SETUP ARGS...: the setup program with exactly these
# arguments, from $work; output in $work/NAME.stderr.
run_setup() {
  local name=$1 setup=$2
  shift 2
  (cd "$work" && timeout 120 ${runner:+"$runner"} "$setup" "$@" >"$work/$name.stdout" 2>"$work/$name.stderr" </dev/null)
}
# dest_args PATH: the switches that name the destination PATH as it stands
# (a relative one stays relative).
dest_args() {
  if [[ -n $runner ]]; then printf '%s\n' /S "/D=${1//\//\\}"; else printf '%s\n' --quiet --dest "$1"; fi
}
touch "$work/a-file"
root=/ drive=
[[ -n $runner ]] && root='Z:\' drive=Z:
# A name Windows refuses: the system's own reason is passed on.
bad_name_row=
[[ -n $runner ]] && bad_name_row="bad name|Z:$work/bad<name>/app|73|cannot create the folder .*bad<name>.*: .|$work/bad<name>"
# name | destination | exit | message | what must not appear
while IFS='|' read -r name dest code pattern absent; do
  [[ -z $name ]] && continue
  mapfile -t args < <(dest_args "$dest")
  run_setup "dest-$name" "$work/setup$ext" "${args[@]}"
  expect_exit "destination $name" "$code" $?
  expect_message "destination $name" "$pattern" "$work/dest-$name.stderr"
  [[ -z $absent || ! -e $absent ]] && pass || fail "destination $name: $absent was created"
done <<TABLE
relative|rel dir/app|64|must be a full path|$work/rel dir
variable|$drive$work/%NO_SUCH_VARIABLE_U7Z%/app|64|variable %NO_SUCH_VARIABLE_U7Z% in the destination is not set|$work/%NO_SUCH_VARIABLE_U7Z%
root|$root|64|the root of a drive cannot be the destination|
below a file|$drive$work/a-file/app|73|cannot create the folder .*a-file.* is a file, not a folder|
$bad_name_row
TABLE

# --- a cut setup file: named at start, nothing created -----------------------------------
cp "$work/setup$ext" "$work/cut$ext"
truncate -s $(($(stat -c %s "$work/setup$ext") - 2000000)) "$work/cut$ext"
install cut "$work/cut$ext" "$work/dest-cut"
expect_exit "cut setup file" 2 $?
expect_message "cut setup file" \
  "the setup file is incomplete: $(stat -c %s "$work/cut$ext") of $(stat -c %s "$work/setup$ext") bytes; download it again" \
  "$work/cut.stderr"
[[ ! -e "$work/dest-cut" ]] && pass || fail "cut setup file: the destination was created"

# --- failures that name their item, and what is left ---------------------------------------
# A folder where a file goes, in an existing destination: named; nothing removed.
mkdir -p "$work/dest-blocked/bin/app.txt"
printf 'mine' >"$work/dest-blocked/keep.txt"
install blocked "$work/setup$ext" "$work/dest-blocked"
expect_exit "folder where a file goes" 3 $?
expect_message "folder where a file goes" \
  "cannot create 'bin/app.txt': .* (a folder of that name is in the way); files written so far stay in" \
  "$work/blocked.stderr"
[[ -f "$work/dest-blocked/keep.txt" && -d "$work/dest-blocked/data" ]] && pass ||
  fail "folder where a file goes: the existing destination lost files"

# A new folder, with a new parent, is removed after a failure (the damaged archive).
install damaged-fresh "$work/damaged$ext" "$work/fresh parent/dest"
expect_exit "failure in a new folder" 3 $?
expect_message "failure in a new folder" "made by this setup, is removed" "$work/damaged-fresh.stderr"
[[ ! -e "$work/fresh parent" ]] && pass ||
  fail "failure in a new folder: $(find "$work/fresh parent" | head -3) left behind"
# Into an existing folder it removes nothing and names the file left incomplete.
mkdir -p "$work/dest-damaged-existing"
install damaged-existing "$work/damaged$ext" "$work/dest-damaged-existing"
expect_exit "failure in an existing folder" 3 $?
expect_message "failure in an existing folder" "files written so far stay in .*; '.*' is left incomplete" \
  "$work/damaged-existing.stderr"
[[ -d "$work/dest-damaged-existing" ]] && pass || fail "failure in an existing folder: the folder was removed"

if [[ -n $runner ]]; then
  # A file held open without sharing by another program: named as in use,
  # and the install succeeds once that program lets go.
  pe=$(od -An -tu4 -j60 -N4 "$stub" | tr -d ' ')
  cc=x86_64-w64-mingw32-gcc
  [[ $(od -An -tx2 -j$((pe + 4)) -N2 "$stub" | tr -d ' ') == 014c ]] && cc=i686-w64-mingw32-gcc
  cat >"$work/hold.c" <<'CODE'
#include <windows.h>
/* hold FILE: opens FILE for writing without sharing, creates FILE.held,
   and keeps it open until FILE.release appears (60 s at most). */
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 64;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  wchar_t held[MAX_PATH], release[MAX_PATH];
  lstrcpynW(held, argv[1], MAX_PATH - 10);
  lstrcatW(held, L".held");
  lstrcpynW(release, argv[1], MAX_PATH - 10);
  lstrcatW(release, L".release");
  CloseHandle(CreateFileW(held, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  for (int i = 0; i < 600 && GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  CloseHandle(file);
  return 0;
}
CODE
  if "$cc" -municode -s -O2 -o "$work/hold.exe" "$work/hold.c"; then
    dest="$work/dest-held"
    install held-first "$work/setup$ext" "$dest"
    "$runner" "$work/hold.exe" "$(winpath_of "$dest/bin/app.txt")" </dev/null >/dev/null 2>&1 &
    holder=$!
    for _ in $(seq 1 150); do [[ -e "$dest/bin/app.txt.held" ]] && break; sleep 0.2; done
    rm -f "$dest/bin/app.txt.held"
    install held "$work/setup$ext" "$dest"
    expect_exit "file in use" 3 $?
    expect_message "file in use" "cannot write 'bin/app.txt': the file is in use by another program" "$work/held.stderr"
    touch "$dest/bin/app.txt.release"
    wait $holder
    rm -f "$dest/bin/app.txt.release"
    install held-after "$work/setup$ext" "$dest"
    expect_exit "file no longer in use" 0 $?
  else
    fail "cannot build the program that holds a file open"
  fi

  # What deployment tools pass to installers.
  run_setup verysilent "$work/setup$ext" /VERYSILENT /SUPPRESSMSGBOXES \
    "/DIR=$(winpath_of "$work/very silent")" "/LOG=$(winpath_of "$work/install.log")"
  expect_exit "/VERYSILENT /SUPPRESSMSGBOXES /DIR= /LOG=" 0 $?
  same_tree "/VERYSILENT /SUPPRESSMSGBOXES /DIR=" "$work/very silent" "$work/payload.ref"
  expect_message "/LOG=" "^wrote 'bin/app.txt' (4 bytes)" "$work/install.log"
  expect_message "/LOG=" "^installed" "$work/install.log"
  # An unknown switch beside a silent one: the usage on standard error, and
  # no box to wait on (the time limit of run_setup would end one).
  run_setup unknown "$work/setup$ext" /VERYSILENT /NOSUCHSWITCH
  expect_exit "unknown switch" 64 $?
  expect_message "unknown switch" "unknown switch '/NOSUCHSWITCH'" "$work/unknown.stderr"
  expect_message "unknown switch" "usage: setup.exe" "$work/unknown.stderr"
  # Without /D=, the configured folder: %LOCALAPPDATA%\Test Setup.
  prefix=$(sed -n "s/^export WINEPREFIX='\([^']*\)'.*/\1/p" "$runner")
  find "$prefix/drive_c/users" -maxdepth 4 -path '*/AppData/Local/Test Setup' -type d -exec rm -rf {} + 2>/dev/null
  run_setup default "$work/setup$ext" /S
  expect_exit "configured destination" 0 $?
  default_dest=$(find "$prefix/drive_c/users" -maxdepth 4 -path '*/AppData/Local/Test Setup' -type d 2>/dev/null | head -n1)
  if [[ -n $default_dest ]]; then
    same_tree "configured destination" "$default_dest" "$work/payload.ref"
    rm -rf "$default_dest"
  else
    fail "configured destination: nothing in %LOCALAPPDATA%\\Test Setup"
  fi
fi

echo "silent installs: $passes passed, $failures failed"
((failures == 0))
