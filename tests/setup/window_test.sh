#!/bin/bash
# The setup program's window, run for real under Xvfb and driven with
# xdotool from the keyboard: the title, a destination typed in, Enter, the
# end page and the "Run" check box, the tree against `7zz x`; then Esc
# during a slow install, which ends with status 5 and leaves no process
# behind; and the low-space question on a small tmpfs, answered No. A
# screenshot of each page is saved (ImageMagick's import) in
# WORKDIR/screenshots.
#
#   window_test.sh UNPACK7Z STUB.exe RUNNER WORKDIR
#
# RUNNER is a Wine wrapper such as wine64-run.sh.
set -uo pipefail
unpack7z=$1
stub=$2
runner=$3
work=$4
umount "$work/small-disk" 2>/dev/null  # left mounted by a run that was killed
rm -rf "$work" && mkdir -p "$work/screenshots"
# Absolute paths: the payloads are made from inside their own directories.
work=$(realpath "$work") unpack7z=$(realpath "$unpack7z") stub=$(realpath "$stub") runner=$(realpath "$runner")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
winpath() { echo "Z:${1//\//\\}"; }

for tool in Xvfb xdotool import; do
  command -v $tool >/dev/null || { echo "FAIL: $tool is missing (xvfb, xdotool, imagemagick)"; exit 1; }
done

# A display of our own.
display=
for n in $(seq 90 120); do
  [[ -e /tmp/.X$n-lock ]] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  sleep 1
  if kill -0 $xvfb 2>/dev/null; then display=":$n"; break; fi
done
[[ -n $display ]] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=$display
setup_pid=
cleanup() {
  [[ -n $setup_pid ]] && kill "$setup_pid" 2>/dev/null
  umount "$work/small-disk" 2>/dev/null
  kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.3
  done
}
# The window whose title is exactly $1, once it shows.
find_window() {
  timeout "$2" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n1
}
# screenshot NAME WINDOW: the screen, cut to the window.
screenshot() {
  local x y w h
  eval "$(xdotool getwindowgeometry --shell "$2" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=/\1=/p')"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/screenshots/$1.png" 2>/dev/null &&
    echo "screenshot: $work/screenshots/$1.png"
}
same_tree() {
  diff -r "$1" "$2" >/dev/null 2>&1
}
# The setup process's exit status, within SECONDS.
wait_exit() {
  local pid=$1 seconds=$2
  local deadline=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 124
    sleep 0.3
  done
  wait "$pid"
}

# --- payloads ----------------------------------------------------------------------
payload=$work/payload
mkdir -p "$payload/bin" "$payload/docs"
printf 'Grüße\n' >"$payload/docs/grüße.txt"
for i in $(seq 1 20); do printf 'line %d\n' $(seq 1 2000) >"$payload/docs/part$i.txt"; done
# The program the end page offers to run: a second setup program that
# installs a marker silently, so the test sees that it ran.
mkdir -p "$work/marker"
printf 'ran\n' >"$work/marker/ran.txt"
(cd "$work/marker" && 7zz a -t7z -bd -bso0 -bsp0 "$work/marker.7z" ran.txt) >/dev/null
"$unpack7z" --make-setup "$payload/bin/marker-setup.exe" --title Marker --stub "$stub" \
  "$work/marker.7z" >/dev/null || fail "make-setup of the marker"
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 "$work/payload.7z" .) >/dev/null
7zz x -bd -bso0 -bsp0 -o"$work/payload.ref" "$work/payload.7z" >/dev/null

title="Window Test Grüße"
"$unpack7z" --make-setup "$work/setup.exe" --title "$title" \
  --text "This installs the window test's payload. Type a folder, then press Enter." \
  --dir '%ProgramFiles%\Window Test' --run bin/marker-setup.exe "/S /D=$(winpath "$work/ran")" \
  --stub "$stub" "$work/payload.7z" >/dev/null || fail "make-setup"

# --- install from the keyboard -------------------------------------------------------
"$runner" "$work/setup.exe" >"$work/window.log" 2>&1 &
setup_pid=$!
window=$(find_window "$title" 90)
if [[ -z $window ]]; then
  fail "no window titled '$title' appeared"
else
  pass
  xdotool windowfocus --sync "$window" 2>/dev/null
  sleep 1
  screenshot 1-destination "$window"
  dest="$work/typed dest"
  xdotool type --delay 15 "$(winpath "$dest")"
  xdotool key Return
  if wait_for 120 same_tree "$dest" "$work/payload.ref"; then pass
  else fail "typed destination: the tree differs from 7zz x: $(diff -r "$dest" "$work/payload.ref" 2>&1 | head -3)"; fi
  sleep 2
  screenshot 3-end "$window"
  xdotool key Return  # Finish, with "Run" checked
  wait_exit "$setup_pid" 60
  status=$?
  setup_pid=
  [[ $status -eq 0 ]] && pass || fail "install from the keyboard: exit $status, expected 0"
  if wait_for 60 test -f "$work/ran/ran.txt"; then pass; else fail "the end page did not run the program"; fi
fi

# --- Esc during a slow install ------------------------------------------------------
slow=$work/slow
# 4000 files of 5000 random bytes, one folder each: the bytes and the files
# advance together.
mkdir -p "$slow"
head -c 20000000 /dev/urandom | (cd "$slow" && split -b 5000 -a 4 - part-)
(cd "$slow" && 7zz a -t7z -bd -bso0 -bsp0 -ms=off -mx=1 "$work/slow.7z" .) >/dev/null
"$unpack7z" --make-setup "$work/slow.exe" --title "Slow Setup" --dir "$(winpath "$work/slow dest")" \
  --stub "$stub" "$work/slow.7z" >/dev/null || fail "make-setup slow"
"$runner" "$work/slow.exe" >"$work/slow.log" 2>&1 &
setup_pid=$!
window=$(find_window "Slow Setup" 90)
if [[ -z $window ]]; then
  fail "no window titled 'Slow Setup' appeared"
else
  xdotool windowfocus --sync "$window" 2>/dev/null
  sleep 1
  xdotool key Return
  count() { find "$work/slow dest" -type f 2>/dev/null | wc -l; }
  started() { (($(count) >= 300)); }
  wait_for 60 started || fail "the slow install did not start"
  screenshot 2-progress "$window"
  xdotool key Escape
  sleep 2
  screenshot 4-cancelled "$window"
  xdotool key Return  # Close on the end page
  wait_exit "$setup_pid" 60
  status=$?
  setup_pid=
  [[ $status -eq 5 ]] && pass || fail "Esc during the install: exit $status, expected 5"
  before=$(count)
  sleep 2
  [[ $(count) -eq $before ]] && pass || fail "files still appear after the setup program ended"
  (($(count) < 4001)) && pass || fail "Esc did not stop the install"
  if pgrep -f 'slow\.exe' >/dev/null; then fail "a setup process is left behind"; else pass; fi
fi

# --- low space: the Yes/No question, answered No ------------------------------------
small=$work/small-disk
mkdir -p "$small"
if mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
  head -c 3000000 /dev/urandom >"$work/big.bin"
  (cd "$work" && 7zz a -t7z -bd -bso0 -bsp0 "$work/big.7z" big.bin) >/dev/null
  "$unpack7z" --make-setup "$work/big.exe" --title "Big Setup" --dir "$(winpath "$small/dest")" \
    --stub "$stub" "$work/big.7z" >/dev/null || fail "make-setup big"
  "$runner" "$work/big.exe" >"$work/big.log" 2>&1 &
  setup_pid=$!
  window=$(find_window "Big Setup" 90)
  if [[ -z $window ]]; then
    fail "no window titled 'Big Setup' appeared"
  else
    xdotool windowfocus --sync "$window" 2>/dev/null
    sleep 1
    xdotool key Return
    # The question is a second window of the same title.
    two_windows() { (($(xdotool search --onlyvisible --name '^Big Setup$' 2>/dev/null | wc -l) >= 2)); }
    if wait_for 60 two_windows; then
      pass
      question=$(xdotool search --onlyvisible --name '^Big Setup$' | grep -vx "$window" | head -n1)
      screenshot 5-low-space "$question"
      xdotool windowfocus --sync "$question" 2>/dev/null
      sleep 0.5
      xdotool key Return  # No, the default answer
      one_window() { (($(xdotool search --onlyvisible --name '^Big Setup$' 2>/dev/null | wc -l) == 1)); }
      wait_for 30 one_window || fail "the low-space question stayed open"
      sleep 1
      screenshot 6-low-space-refused "$window"
      xdotool windowfocus --sync "$window" 2>/dev/null
      xdotool key Return
    else
      fail "no low-space question appeared"
    fi
    wait_exit "$setup_pid" 60
    status=$?
    setup_pid=
    [[ $status -eq 5 ]] && pass || fail "low space answered No: exit $status, expected 5"
    [[ ! -e "$small/dest/big.bin" ]] && pass || fail "low space answered No: big.bin was written"
  fi
  umount "$small"
else
  echo "SKIP: low space (cannot mount a tmpfs here)"
fi

echo "window: $passes passed, $failures failed"
((failures == 0))
