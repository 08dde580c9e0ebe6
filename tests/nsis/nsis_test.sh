#!/bin/bash
# The NSIS plugin in real installers made with makensis, run under Wine:
#   - the example installer and the test installer build for the target;
#   - silent installs (/S), and installs in the window, of archives of every
#     kind give the tree `7zz x` gives; the example installs, checks itself
#     and uninstalls;
#   - a damaged archive, a missing one and too little space push a message
#     naming the cause, and the script goes on;
#   - under Xvfb, the install-files page halfway through a large archive
#     (bar past 0, an item in the line above it) is read and screenshot,
#     and Cancel, enabled by the script, ends the extraction with the
#     library's cancel and the script sees it.
#
#   nsis_test.sh TARGET PLUGIN.dll PAGE_PROBE.exe RUNNER WORKDIR
#
# TARGET is x86-unicode or amd64-unicode; RUNNER a Wine wrapper such as
# wine32-run.sh. The screenshot lands in WORKDIR/screenshots.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
target=$1 plugin=$(realpath "$2") probe=$(realpath "$3") runner=$(realpath "$4") work=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
umount "$work/small-disk" 2>/dev/null  # left mounted by a run that was killed
rm -rf "$work" && mkdir -p "$work/screenshots" && work=$(realpath "$work")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
winpath() { echo "Z:${1//\//\\}"; }
zz() { 7zz "$@" -bd -bso0 -bsp0 >/dev/null; }

# --- installers --------------------------------------------------------------------
mkdir -p "$work/Plugins/$target"
cp "$plugin" "$work/Plugins/$target/"
nsis_target=()
[[ $target == amd64-unicode ]] && nsis_target=("-XTarget amd64-unicode")
build() { # script outfile defines...
  local script=$1 outfile=$2
  shift 2
  makensis -V1 "${nsis_target[@]}" -DPLUGINS="$work/Plugins" -DPLUGIN_DIR="$work/Plugins" \
    -DOUTFILE="$outfile" "$@" "$script" >"$outfile.log" 2>&1
}
if build "$here/plugin_test.nsi" "$work/plugin-test.exe"; then pass
else fail "makensis plugin_test.nsi: $(tail -3 "$work/plugin-test.exe.log")"; exit 1; fi

# --- archives ------------------------------------------------------------------------
payload=$work/payload
mkdir -p "$payload/bin" "$payload/docs/empty dir" "$payload/data/levels"
python3 - "$payload" <<'PY'
import random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "install", "setup", "Grüße", "файл", "\n"]
with open(f"{root}/docs/big.txt", "w", encoding="utf-8") as f:  # > 1 MiB, several LZMA2 blocks
    f.write(" ".join(rng.choice(words) for _ in range(400000)))
with open(f"{root}/bin/app.exe", "wb") as f:  # code-like bytes for the branch filters
    f.write(bytes(rng.choice([0xE8, 0xE9, 0x0F, 0x80, 0x55, 0x8B, 0xEC]) if rng.random() < 0.3
                  else rng.randrange(256) for _ in range(300000)))
with open(f"{root}/data/levels/level1.map", "wb") as f:
    f.write(rng.randbytes(100000))
PY
printf 'Grüße\n' >"$payload/docs/grüße.txt"
printf 'read me\n' >"$payload/README.txt"
: >"$payload/data/empty.cfg"

archives=(default bcj2 ppmd bzip2 lzma2_blocks nonsolid appended)
declare -A switches=(
  [default]=""
  [bcj2]="-m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0:1 -mb0s1:2 -mb0s2:3"
  [ppmd]="-m0=PPMd"
  [bzip2]="-m0=BZip2"
  [lzma2_blocks]="-m0=LZMA2:d=256k:c=256k -mmt=3"
  [nonsolid]="-ms=off"
)
for name in "${archives[@]}"; do
  [[ $name == appended ]] && continue
  # shellcheck disable=SC2086
  (cd "$payload" && zz a -t7z ${switches[$name]} "$work/$name.7z" .) || fail "7zz a $name"
done
# An archive after other bytes, as in a program with an archive appended.
head -c 150000 /dev/urandom >"$work/appended.7z"
cat "$work/default.7z" >>"$work/appended.7z"
zz x -o"$work/reference" "$work/default.7z" || fail "7zz x"

# run_silent NAME ARCHIVE DEST [OPTIONS...]: the test installer, silently;
# its result lines in $work/NAME.result.
run_silent() {
  local name=$1 archive=$2 dest=$3
  shift 3
  timeout 120 "$runner" "$work/plugin-test.exe" /S "/ARCHIVE=$(winpath "$archive")" \
    "/DEST=$(winpath "$dest")" "/RESULT=$(winpath "$work/$name.result.utf16")" "$@" \
    >"$work/$name.log" 2>&1
  local status=$?
  iconv -f UTF-16LE -t UTF-8 "$work/$name.result.utf16" 2>/dev/null | tr -d '\r' >"$work/$name.result"
  return $status
}
result_line() { sed -n "s/^$2: //p" "$work/$1.result"; }

# --- silent installs, against 7zz x ------------------------------------------------
for name in "${archives[@]}"; do
  dest="$work/dest-$name"
  [[ $name == default ]] && dest="$work/dest-Zielordner-grüße-ñ"
  run_silent "$name" "$work/$name.7z" "$dest"
  reference=$work/reference
  if [[ $name != appended ]]; then
    reference=$work/reference-$name
    zz x -o"$reference" "$work/$name.7z"
  fi
  if [[ $(result_line "$name" extract) != OK ]]; then
    fail "$name: Extract pushed '$(result_line "$name" extract)'"
  elif ! diff -r "$dest" "$reference" >/dev/null 2>&1; then
    fail "$name: the tree differs from 7zz x: $(diff -r "$dest" "$reference" 2>&1 | head -3)"
  else
    pass
  fi
done
expected_total=$(find "$payload" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
[[ $(result_line default total) == "$expected_total" ]] && pass ||
  fail "GetTotalSize pushed '$(result_line default total)', the files hold $expected_total bytes"

# --- failures the script goes on from ------------------------------------------------
# A stored archive with one byte of a file's data changed: its CRC fails.
(cd "$payload" && zz a -t7z -m0=Copy "$work/stored.7z" README.txt docs/grüße.txt)
python3 - "$work/stored.7z" "$work/damaged.7z" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[32 + 2] ^= 0x20  # inside the first file's data, right after the signature header
open(sys.argv[2], "wb").write(data)
PY
check_failure() { # name expected-text-in-extract-result
  local line
  line=$(result_line "$1" extract)
  if [[ $line != "error: "*"$2"* ]]; then fail "$1: Extract pushed '$line', expected '$2'"
  elif ! grep -qx 'went on' "$work/$1.result"; then fail "$1: the script did not go on"
  else pass; fi
}
run_silent damaged "$work/damaged.7z" "$work/dest-damaged"
check_failure damaged "CRC mismatch in '"
[[ $(result_line damaged extract) =~ ^error:\ CRC\ mismatch\ in\ \'(README\.txt|docs/grüße\.txt)\':\ the\ archive\ is\ damaged$ ]] &&
  pass || fail "damaged: the message does not name the item: '$(result_line damaged extract)'"
run_silent missing "$work/no-such.7z" "$work/dest-missing"
check_failure missing "cannot open '$(winpath "$work/no-such.7z")'"
[[ $(result_line missing total) == "error: cannot open "* ]] && pass ||
  fail "GetTotalSize of a missing file pushed '$(result_line missing total)'"
head -c 5000 /dev/urandom >"$work/not-an-archive.bin"
run_silent not_archive "$work/not-an-archive.bin" "$work/dest-not"
check_failure not_archive "no 7z archive found in '"

# Too little space (a 1 MiB tmpfs, where mounting is allowed): a silent
# installer stops before the file by default, and with /YES it writes it,
# which then fails for want of room.
small=$work/small-disk
mkdir -p "$small"
if mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
  mkdir -p "$work/large"
  head -c 3000000 /dev/urandom >"$work/large/large.bin"
  (cd "$work/large" && zz a -t7z "$work/large.7z" large.bin)
  run_silent low_space "$work/large.7z" "$small/dest"
  check_failure low_space "not enough free space in '$(winpath "$small/dest")' for a file of 2.9 MiB"
  [[ ! -e $small/dest/large.bin ]] && pass || fail "low space: the file was created all the same"
  run_silent low_space_yes "$work/large.7z" "$small/dest-yes" /YES
  check_failure low_space_yes "large.bin"
  umount "$small"
else
  echo "low space: not checked (cannot mount a tmpfs here)"
fi

# --- the example installer -----------------------------------------------------------
if build "$root/examples/nsis_installer.nsi" "$work/example-setup.exe" \
    -DPAYLOAD="$work/default.7z" -DCHECK_FILE=docs/grüße.txt; then
  pass
  timeout 120 "$runner" "$work/example-setup.exe" /S "/D=$(winpath "$work/example-dest")" \
    >"$work/example.log" 2>&1
  status=$?
  if ((status != 0)); then fail "the example installer exited $status"
  elif ! diff -r -x uninstall.exe "$work/example-dest" "$work/reference" >/dev/null 2>&1; then
    fail "example: the tree differs from 7zz x: $(diff -r -x uninstall.exe "$work/example-dest" "$work/reference" 2>&1 | head -3)"
  elif [[ ! -f "$work/example-dest/uninstall.exe" ]]; then fail "example: no uninstaller"
  else
    pass
    # _?= runs the uninstaller in place, so that it ends before the check.
    timeout 120 "$runner" "$work/example-dest/uninstall.exe" /S "_?=$(winpath "$work/example-dest")" \
      >>"$work/example.log" 2>&1
    [[ ! -e "$work/example-dest/docs" ]] && pass || fail "the example's uninstaller left the files"
  fi
else
  fail "makensis nsis_installer.nsi: $(tail -3 "$work/example-setup.exe.log")"
fi

# --- the window --------------------------------------------------------------------
for tool in Xvfb xdotool import; do
  command -v $tool >/dev/null || { fail "$tool is missing (xvfb, xdotool, imagemagick)"; exit 1; }
done
display=
start_xvfb "$work/xvfb.log" 130 160
[[ -n $display ]] || { fail "Xvfb did not start"; exit 1; }
export DISPLAY=$display
installer_pid=
cleanup() {
  [[ -n $installer_pid ]] && kill "$installer_pid" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  umount "$work/small-disk" 2>/dev/null
}
trap cleanup EXIT

# Many files of random bytes in a folder each: bytes and items advance
# together, for long enough to look at the page.
big=$work/big
mkdir -p "$big/data/chunks"
head -c 60000000 /dev/urandom | (cd "$big/data/chunks" && split -b 10000 -a 4 - part-)
(cd "$big" && zz a -t7z -mx=1 -ms=off "$work/big.7z" .)

# page_state: "POSITION MAXIMUM TEXT" of the running installer's page.
page_state() { "$runner" "$probe" "nsUnpack7z Test" 2>/dev/null | tr -d '\r'; }
# wait_for_page SECONDS MINIMUM-PERCENT: until the bar is past that share and
# not yet full, with an item in the line above it; the state in $state.
wait_for_page() {
  local deadline=$((SECONDS + $1)) position maximum text
  while ((SECONDS < deadline)); do
    state=$(page_state)
    read -r position maximum text <<<"$state"
    if [[ $position =~ ^[0-9]+$ && $maximum =~ ^[0-9]+$ ]] && ((maximum > 0)) &&
      ((position * 100 >= maximum * $2 && position < maximum)) &&
      [[ $text == "Extract: data/chunks/part-"*"%" ]]; then
      return 0
    fi
    kill -0 "$installer_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
start_window() { # name archive [options...]
  local name=$1 archive=$2
  shift 2
  "$runner" "$work/plugin-test.exe" "/ARCHIVE=$(winpath "$archive")" \
    "/DEST=$(winpath "$work/dest-$name")" "/RESULT=$(winpath "$work/$name.result.utf16")" "$@" \
    >"$work/$name.log" 2>&1 &
  installer_pid=$!
}
finish_window() { # name
  local deadline=$((SECONDS + 120))
  while kill -0 "$installer_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.3; done
  kill "$installer_pid" 2>/dev/null
  installer_pid=
  iconv -f UTF-16LE -t UTF-8 "$work/$1.result.utf16" 2>/dev/null | tr -d '\r' >"$work/$1.result"
}

# Every archive of the silent installs once more, in the window.
for name in "${archives[@]}"; do
  reference=$work/reference
  [[ $name != appended ]] && reference=$work/reference-$name
  start_window "window-$name" "$work/$name.7z"
  finish_window "window-$name"
  if [[ $(result_line "window-$name" extract) != OK ]]; then
    fail "$name in the window: Extract pushed '$(result_line "window-$name" extract)'"
  elif ! diff -r "$work/dest-window-$name" "$reference" >/dev/null 2>&1; then
    fail "$name in the window: the tree differs from 7zz x"
  else
    pass
  fi
done

# Halfway: the bar past 0 and an item in the line above it.
start_window window "$work/big.7z"
if wait_for_page 90 45; then
  pass
  echo "page: $state"
  window=$(xdotool search --name "^nsUnpack7z Test" 2>/dev/null | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=/\1=/p')"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage \
    "$work/screenshots/install-page.png" 2>/dev/null &&
    echo "screenshot: $work/screenshots/install-page.png"
else
  fail "the page never showed the bar near halfway with an item (last: '${state:-}')"
fi
finish_window window
zz x -o"$work/reference-big" "$work/big.7z"
if [[ $(result_line window extract) != OK ]]; then fail "window: Extract pushed '$(result_line window extract)'"
elif ! diff -r "$work/dest-window" "$work/reference-big" >/dev/null 2>&1; then
  fail "window: the tree differs from 7zz x"
else pass; fi

# Cancel, which the script enabled: the library's cancel, and the script sees it.
start_window cancel "$work/big.7z" /CANCEL
if wait_for_page 90 1; then
  window=$(xdotool search --name "^nsUnpack7z Test" 2>/dev/null | head -n1)
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key Escape
  finish_window cancel
  check_failure cancel "cancelled; files written so far stay in '"
  files=$(find "$work/dest-cancel" -type f | wc -l)
  all=$(find "$work/reference-big" -type f | wc -l)
  ((files < all)) && pass || fail "cancel: all $all files were written"
else
  fail "cancel: the page never showed progress (last: '${state:-}')"
  finish_window cancel
fi

# SetDetailsPrint listonly: the line keeps the script's text while the
# files come (NSIS moves the bar itself, so the files tell the progress).
start_window listonly "$work/big.7z" /LISTONLY
line=
deadline=$((SECONDS + 90))
while ((SECONDS < deadline)) && kill -0 "$installer_pid" 2>/dev/null; do
  if (($(find "$work/dest-listonly" -type f 2>/dev/null | wc -l) > 1500)); then
    read -r _ _ line <<<"$(page_state)"
    break
  fi
  sleep 0.1
done
finish_window listonly
[[ $line == "Unpacking "* ]] && pass ||
  fail "listonly: halfway the line above the bar read '$line', not the script's own"
# The low-space question in the window, answered with Enter: its default
# button is No.
if [[ -f $work/large.7z ]] && mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
  "$runner" "$work/plugin-test.exe" "/ARCHIVE=$(winpath "$work/large.7z")" \
    "/DEST=$(winpath "$small/dest-window")" "/RESULT=$(winpath "$work/low_space_window.result.utf16")" \
    >"$work/low_space_window.log" 2>&1 &
  installer_pid=$!
  # The box has the installer's title, beside the installer's own window.
  question=
  deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)) && kill -0 "$installer_pid" 2>/dev/null; do
    windows=$(xdotool search --onlyvisible --name "^nsUnpack7z Test" 2>/dev/null)
    if (($(wc -l <<<"$windows") >= 2)); then question=$(tail -n1 <<<"$windows"); break; fi
    sleep 0.3
  done
  if [[ -n $question ]]; then
    pass
    sleep 0.5
    xdotool windowfocus --sync "$question" 2>/dev/null
    xdotool key Return
  else
    fail "low space in the window: no question appeared"
  fi
  finish_window low_space_window
  check_failure low_space_window "not enough free space in '"
  umount "$small"
fi

echo "nsis ($target): $passes passed, $failures failed"
((failures == 0))
