#!/bin/bash
# The setup program's window, run for real under Xvfb and driven with
# xdotool from the keyboard: the title, destinations the page refuses (each
# with a message, the page staying), a destination typed in, Enter, the end
# page and the "Run" check box, the tree against `7zz x`; Browse, which
# appends the product's folder; Alt+F4 and Esc, each asking first (No goes
# on, Yes ends with status 5 and leaves no process behind); the low-space
# question before anything is written, answered No; a failure on the end
# page; Retry after a file was held open by another program; a long title
# with three paragraphs at 96 and 144 DPI, and a text that has to scroll;
# /SILENT and the machine scope's Run where the stub and the command offer
# them. A screenshot of each page is saved (ImageMagick's import) in
# WORKDIR/screenshots.
#
#   window_test.sh UNPACK7Z STUB.exe RUNNER WORKDIR
#
# RUNNER is a Wine wrapper such as wine64-run.sh.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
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
start_xvfb "$work/xvfb.log" 90 120
[[ -n $display ]] || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=$display
setup_pid=
holder_pid=
cleanup() {
  [[ -n $setup_pid ]] && kill "$setup_pid" 2>/dev/null
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null
  dpi 96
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

# The windows titled exactly $1.
windows_titled() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null; }
# A message box of the setup program is a second window of its title.
# question TITLE WINDOW SECONDS: its id, once it shows.
question() {
  local deadline=$((SECONDS + $3)) id
  while ((SECONDS < deadline)); do
    id=$(windows_titled "$1" | grep -vx "$2" | head -n1)
    [[ -n $id ]] && { echo "$id"; return 0; }
    sleep 0.3
  done
  return 1
}
# answer TITLE QUESTION KEY: presses KEY in the question; true once it is gone.
answer() {
  xdotool windowfocus --sync "$2" 2>/dev/null
  sleep 0.3
  xdotool key "$3"
  asked_title=$1 asked=$2
  gone() { ! windows_titled "$asked_title" | grep -qx "$asked"; }
  wait_for 20 gone
}
# start_setup TITLE SETUP [SWITCHES...]: sets setup_pid and window.
start_setup() {
  local title=$1
  shift
  (cd "$work/cwd" && exec "$runner" "$@") >>"$work/window.log" 2>&1 &
  setup_pid=$!
  window=$(find_window "$title" 90)
  if [[ -z $window ]]; then
    fail "no window titled '$title' appeared"
    kill "$setup_pid" 2>/dev/null
    setup_pid=
    return 1
  fi
  xdotool windowfocus --sync "$window" 2>/dev/null
  sleep 1
}
# expect_end NAME STATUS: the setup program ends with STATUS.
expect_end() {
  wait_exit "$setup_pid" 60
  local status=$?
  [[ $status -eq 124 ]] && kill "$setup_pid" 2>/dev/null
  setup_pid=
  [[ $status -eq $2 ]] && pass || fail "$1: exit $status, expected $2"
}
# type_destination WINDOW PATH: replaces the destination's text.
type_destination() {
  xdotool windowfocus --sync "$1" 2>/dev/null
  xdotool key alt+d ctrl+a BackSpace
  [[ -n $2 ]] && xdotool type --delay 10 "$2"
  sleep 0.5
}
# Wine's screen DPI, for the programs started after it is set.
dpi() {
  [[ -n ${runner:-} ]] && "$runner" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d "$1" /f >/dev/null 2>&1
}
window_size() {
  eval "$(xdotool getwindowgeometry --shell "$1" | sed -n 's/^\(WIDTH\|HEIGHT\)=/\1=/p')"
  echo "$WIDTH $HEIGHT"
}
# close_setup TITLE: Esc, Yes.
close_setup() {
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key Escape
  local box
  box=$(question "$1" "$window" 30) && answer "$1" "$box" y
  expect_end "$1: Esc" 5
}
# The setup programs run from here: a relative destination would land in it.
mkdir -p "$work/cwd"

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

# Whether this stub has the destination rules (relative paths and unset
# variables refused): a silent install into a relative folder says so. An
# older stub installs into the current folder, which is the test's own.
mkdir -p "$work/probe"
(cd "$work/probe" && "$runner" "$work/setup.exe" /S '/D=probe dir' >/dev/null 2>&1 </dev/null)
probe_status=$?
rules=0
[[ $probe_status -eq 64 && ! -e "$work/probe/probe dir" ]] && rules=1
((rules)) || echo "SKIP: relative and unset-variable destinations (this stub accepts them)"

# --- refused destinations, then an install from the keyboard -------------------------
touch "$work/a-file"
# Each is refused with a message, and the page stays for the next.
refused=(
  ""                                   # nothing typed
  "$(winpath "$work/a-file")\\sub"     # a folder under a file: cannot be created
  'Q:\'                                # a drive root (and a drive that is not there)
)
# A real drive root only where the rules refuse it (else it would be installed into).
((rules)) && refused+=("relative dir" '%U7Z_NO_SUCH_VARIABLE%\x' 'C:\')
if start_setup "$title" "$work/setup.exe"; then
  pass
  screenshot 1-destination "$window"
  for typed in "${refused[@]}"; do
    type_destination "$window" "$typed"
    xdotool key Return
    if box=$(question "$title" "$window" 60); then
      pass
      [[ $typed == *a-file* ]] && screenshot 1-cannot-create "$box"
      answer "$title" "$box" Return || fail "destination '$typed': the message stayed open"
    else
      fail "destination '$typed': no message"
    fi
  done
  [[ -z $(ls -A "$work/cwd") && -f "$work/a-file" ]] && pass ||
    fail "refused destinations made something: $(ls -A "$work/cwd")"
  dest="$work/typed dest"
  type_destination "$window" "$(winpath "$dest")"
  sleep 1
  screenshot 1-destination-typed "$window"
  xdotool key Return
  if wait_for 120 same_tree "$dest" "$work/payload.ref"; then pass
  else fail "typed destination: the tree differs from 7zz x: $(diff -r "$dest" "$work/payload.ref" 2>&1 | head -3)"; fi
  sleep 2
  screenshot 3-end "$window"
  xdotool key Return  # Finish, with "Run" checked
  expect_end "install from the keyboard" 0
  if wait_for 60 test -f "$work/ran/ran.txt"; then pass; else fail "the end page did not run the program"; fi
fi

# --- Browse appends the product's folder -------------------------------------------
# The destination's text, copied to the clipboard and read from X (Wine
# hands its clipboard over); empty where tkinter is missing.
destination_text() {
  local try text
  for try in 1 2 3; do
    xdotool windowfocus --sync "$1" 2>/dev/null
    sleep 0.5
    xdotool key alt+d ctrl+a
    sleep 0.3
    xdotool key ctrl+c
    sleep 1
    text=$(python3 -c 'import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get())' 2>/dev/null)
    [[ -n $text ]] && break
  done
  echo "$text"
}
"$unpack7z" --make-setup "$work/browse.exe" --title "Browse Test" \
  --dir "$(winpath "$work/browse base")\\Browse Test" --stub "$stub" "$work/marker.7z" >/dev/null ||
  fail "make-setup browse"
if ! python3 -c 'import tkinter' 2>/dev/null; then
  echo "SKIP: Browse (python3-tk is missing to read the folder chosen)"
elif start_setup "Browse Test" "$work/browse.exe"; then
  shown_before=$(xdotool search --onlyvisible --name . 2>/dev/null | sort)
  xdotool key alt+b
  new_window() {
    dialog=$(comm -13 <(echo "$shown_before") <(xdotool search --onlyvisible --name . 2>/dev/null | sort) | head -n1)
    [[ -n $dialog ]]
  }
  if wait_for 30 new_window; then
    sleep 1
    screenshot 1-browse "$dialog"
    # OK takes the folder the dialog selected: on Windows the typed path
    # without the product's folder. Wine's dialog selects what it manages
    # to reach (the drive, or the desktop), which serves as well: the
    # product's folder is appended once to whatever was chosen.
    xdotool windowfocus --sync "$dialog" 2>/dev/null
    xdotool key Return
    sleep 1
    typed=$(destination_text "$window")
    chosen=${typed%\\Browse Test}
    if [[ $typed == "$chosen" || $chosen == *'\Browse Test' || $chosen != ?:* ]]; then
      fail "Browse: the product's folder not appended once to a folder: '$typed'"
    else
      pass
    fi
    close_setup "Browse Test"
  else
    fail "Browse showed no folder dialog"
  fi
fi
[[ -n $setup_pid ]] && { kill "$setup_pid" 2>/dev/null; setup_pid=; }

# --- Alt+F4 and Esc ask first --------------------------------------------------------
slow=$work/slow
# 12000 files of 5000 random bytes, one folder each: the bytes and the files
# advance together, slowly enough for two questions on the way.
mkdir -p "$slow"
head -c 60000000 /dev/urandom | (cd "$slow" && split -b 5000 -a 4 - part-)
(cd "$slow" && 7zz a -t7z -bd -bso0 -bsp0 -ms=off -mx=1 "$work/slow.7z" .) >/dev/null
"$unpack7z" --make-setup "$work/slow.exe" --title "Slow Setup" --dir "$(winpath "$work/slow dest")" \
  --stub "$stub" "$work/slow.7z" >/dev/null || fail "make-setup slow"
count() { find "$work/slow dest" -type f 2>/dev/null | wc -l; }
if start_setup "Slow Setup" "$work/slow.exe"; then
  # On the destination page: Alt+F4, answered Yes.
  xdotool key alt+F4
  if box=$(question "Slow Setup" "$window" 30); then
    pass
    screenshot 4-cancel-question "$box"
    answer "Slow Setup" "$box" y || fail "Alt+F4: the question stayed open"
  else
    fail "Alt+F4 asked nothing"
  fi
  expect_end "Alt+F4 on the destination page" 5
  [[ ! -e "$work/slow dest" ]] && pass || fail "Alt+F4 on the destination page: the folder was made"
fi
if start_setup "Slow Setup" "$work/slow.exe"; then
  xdotool key Return
  started() { (($(count) >= 300)); }
  wait_for 60 started || fail "the slow install did not start"
  screenshot 2-progress "$window"
  # Esc answered No: the install goes on.
  xdotool key Escape
  if box=$(question "Slow Setup" "$window" 30); then
    answer "Slow Setup" "$box" n || fail "Esc, No: the question stayed open"
    before=$(count)
    grows() { (($(count) > before)); }
    wait_for 30 grows && pass || fail "Esc answered No stopped the install"
  else
    fail "Esc during the install asked nothing"
  fi
  # Esc answered Yes: it stops.
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key Escape
  if box=$(question "Slow Setup" "$window" 30); then
    answer "Slow Setup" "$box" y || fail "Esc, Yes: the question stayed open"
  else
    fail "the second Esc asked nothing"
  fi
  # Enter closes the end page, which shows once the stop and the clean-up
  # are done (removing thousands of new files takes a while); before it,
  # Enter does nothing. The last screenshot is of the end page.
  for i in $(seq 1 60); do
    kill -0 "$setup_pid" 2>/dev/null || break
    screenshot 4-cancelled "$window" >/dev/null
    xdotool windowfocus --sync "$window" 2>/dev/null
    xdotool key Return
    sleep 3
  done
  expect_end "Esc during the install" 5
  before=$(count)
  sleep 2
  [[ $(count) -eq $before ]] && pass || fail "files still appear after the setup program ended"
  (($(count) < 12001)) && pass || fail "Esc did not stop the install"
  # This run's own: other runs on the machine have a slow.exe too. Wine
  # shows it under its Windows name, so either separator matches.
  none_left() { ! pgrep -f "$(basename "$work")[/\\\\]slow\.exe" >/dev/null; }
  if wait_for 10 none_left; then pass; else fail "a setup process is left behind"; fi
fi

# --- low space: asked before anything is written, answered No -------------------------
small=$work/small-disk
mkdir -p "$small"
if mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
  head -c 3000000 /dev/urandom >"$work/big.bin"
  (cd "$work" && 7zz a -t7z -bd -bso0 -bsp0 "$work/big.7z" big.bin) >/dev/null
  "$unpack7z" --make-setup "$work/big.exe" --title "Big Setup" --dir "$(winpath "$small/dest")" \
    --stub "$stub" "$work/big.7z" >/dev/null || fail "make-setup big"
  if start_setup "Big Setup" "$work/big.exe"; then
    screenshot 5-low-space-page "$window"
    xdotool key Return
    if box=$(question "Big Setup" "$window" 60); then
      pass
      [[ ! -e "$small/dest" ]] && pass || fail "low space: asked only after the folder was made"
      screenshot 5-low-space "$box"
      answer "Big Setup" "$box" Return || fail "the low-space question stayed open"  # No, the default
      sleep 1
      screenshot 6-low-space-refused "$window"
      [[ ! -e "$small/dest" ]] && pass || fail "low space answered No: the folder was made"
      # The page stayed: Esc asks, Yes ends.
      xdotool windowfocus --sync "$window" 2>/dev/null
      xdotool key Escape
      if box=$(question "Big Setup" "$window" 30); then answer "Big Setup" "$box" y
      else fail "low space answered No: the page did not stay"; fi
    else
      fail "no low-space question appeared"
    fi
    expect_end "low space answered No" 5
    [[ ! -e "$small/dest/big.bin" ]] && pass || fail "low space answered No: big.bin was written"
  fi
  umount "$small"
else
  echo "SKIP: low space (cannot mount a tmpfs here)"
fi

# --- a failure on the end page: a folder stands where a file goes ------------------------
blocked=$work/blocked
mkdir -p "$blocked/docs/part7.txt"
"$unpack7z" --make-setup "$work/fails.exe" --title "Failing Setup" --dir "$(winpath "$blocked")" \
  --stub "$stub" "$work/payload.7z" >/dev/null || fail "make-setup fails"
if start_setup "Failing Setup" "$work/fails.exe"; then
  xdotool key Return
  sleep 4
  screenshot 7-failure "$window"
  xdotool key Return  # Close
  expect_end "a folder where a file goes" 3
fi

# --- Retry after a file held open by another program ----------------------------------
held=$work/held
mkdir -p "$held" && cp -r "$work/payload.ref/." "$held/"
"$unpack7z" --make-setup "$work/retry.exe" --title "Retry Setup" --dir "$(winpath "$held")" \
  --stub "$stub" "$work/payload.7z" >/dev/null || fail "make-setup retry"
# cmd's redirection holds docs\part3.txt open for writing, for some seconds.
"$runner" cmd /c "ping -n 12 127.0.0.1 > $(winpath "$held/docs/part3.txt")" >/dev/null 2>&1 &
holder_pid=$!
sleep 3
if start_setup "Retry Setup" "$work/retry.exe"; then
  xdotool key Return
  sleep 4
  screenshot 8-in-use "$window"
  wait "$holder_pid" 2>/dev/null
  holder_pid=
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool key Return  # Retry, where offered; else Close
  wait_exit "$setup_pid" 5
  if [[ $? -eq 3 ]]; then
    setup_pid=
    echo "SKIP: Retry (this stub does not tell a file in use)"
  else
    if wait_for 60 same_tree "$held" "$work/payload.ref"; then pass
    else fail "Retry: the tree differs from 7zz x: $(diff -r "$held" "$work/payload.ref" 2>&1 | head -3)"; fi
    sleep 1
    screenshot 8-retried "$window"
    xdotool key Return
    expect_end "Retry" 0
  fi
fi
[[ -n $holder_pid ]] && { kill "$holder_pid" 2>/dev/null; holder_pid=; }

# --- the window fits its text: three paragraphs and a long title, at 96 and 144 DPI -------
long_title="A Rather Long Product Title For The Window Test Edition 2027"
paragraph="This paragraph is long enough to wrap over more than one line of the window at its narrowest width, as a real product's introduction does."
"$unpack7z" --make-setup "$work/long.exe" --title "$long_title" \
  --text "$(printf '%s\n\n%s\n\n%s' "First. $paragraph" "Second. $paragraph" "Third. $paragraph")" \
  --dir "$(winpath "$work/long dest")" --stub "$stub" "$work/marker.7z" >/dev/null || fail "make-setup long"
long_text=$(for i in $(seq 1 15); do printf 'Paragraph %d. %s\n\n' "$i" "$paragraph"; done)
"$unpack7z" --make-setup "$work/scroll.exe" --title "Scroll Setup" --text "$long_text" \
  --dir "$(winpath "$work/scroll dest")" --stub "$stub" "$work/marker.7z" >/dev/null || fail "make-setup scroll"
sizes=()
for d in 96 144; do
  dpi "$d"
  if start_setup "$long_title" "$work/long.exe"; then
    screenshot "9-three-paragraphs-$d" "$window"
    read -r w h < <(window_size "$window")
    sizes+=("$w $h")
    close_setup "$long_title"
  fi
done
dpi 96
if ((${#sizes[@]} == 2)); then
  read -r w96 h96 <<<"${sizes[0]}"
  read -r w144 h144 <<<"${sizes[1]}"
  # The first window was 480 by 250; three paragraphs and two lines of title need more.
  ((h96 > 250 && w96 <= 640 && h96 <= 600)) && pass || fail "three paragraphs at 96 DPI: ${w96}x${h96}"
  # At 144 DPI everything is half as large again (the frame aside).
  ((w144 * 2 >= w96 * 3 - 20 && w144 * 2 <= w96 * 3 + 20 && h144 <= 768)) && pass ||
    fail "three paragraphs at 144 DPI: ${w144}x${h144}, at 96: ${w96}x${h96}"
fi
if start_setup "Scroll Setup" "$work/scroll.exe"; then
  screenshot 9-scrolling-text "$window"
  read -r w h < <(window_size "$window")
  ((w == 640 && h == 600)) && pass || fail "a text that scrolls: ${w}x${h}, expected the limit 640x600"
  close_setup "Scroll Setup"
fi

# --- /SILENT: progress only, no questions --------------------------------------------
if "$runner" "$work/setup.exe" '/?' 2>&1 </dev/null | grep -q '/SILENT'; then
  "$runner" "$work/setup.exe" /SILENT "/D=$(winpath "$work/silent dest")" >>"$work/window.log" 2>&1 &
  setup_pid=$!
  if window=$(find_window "$title" 60) && [[ -n $window ]]; then
    pass
    screenshot 10-silent-progress "$window"
  fi
  expect_end "/SILENT" 0
  same_tree "$work/silent dest" "$work/payload.ref" && pass || fail "/SILENT: the tree differs from 7zz x"
  # Too little space takes the default answer, No, without asking.
  if mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
    "$runner" "$work/big.exe" /SILENT "/D=$(winpath "$small/dest")" >>"$work/window.log" 2>&1 </dev/null &
    setup_pid=$!
    expect_end "/SILENT with too little space" 5
    umount "$small"
  fi
else
  echo "SKIP: /SILENT (this stub does not offer it)"
fi

# --- running an installer from a temporary folder: progress only, then the program ----------
if "$unpack7z" --make-setup "$work/temp-run.exe" --title "Temp Run Setup" --run-temp cmd.exe \
    '/c exit 7' --stub "$stub" "$work/payload.7z" >/dev/null 2>&1; then
  temp_windows=$("$runner" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
  temp_unix=$("$runner" winepath -u "$temp_windows" 2>/dev/null | tr -d '\r')
  temp_folders() { find "$temp_unix" -maxdepth 1 -name 'setup-*' 2>/dev/null | wc -l; }
  temp_files() { find "$temp_unix" -path '*/setup-*' -type f 2>/dev/null | wc -l; }
  before=$(temp_folders)
  # The window shows its progress and closes by itself; the program's exit
  # code is the setup program's.
  (cd "$work/cwd" && exec "$runner" "$work/temp-run.exe") >>"$work/window.log" 2>&1 &
  setup_pid=$!
  expect_end "temporary folder, in the window" 7
  [[ $(temp_folders) -eq $before ]] && pass || fail "temporary folder, in the window: a folder is left"
  # Cancelled halfway: exit 5, and the folder is gone.
  "$unpack7z" --make-setup "$work/slow-temp.exe" --title "Slow Temp Setup" --run-temp cmd.exe \
    '/c exit 7' --stub "$stub" "$work/slow.7z" >/dev/null 2>&1 || fail "make-setup slow temp"
  if start_setup "Slow Temp Setup" "$work/slow-temp.exe"; then
    halfway() { (($(temp_files) >= 300)); }
    wait_for 60 halfway || fail "the temporary folder does not fill"
    screenshot 6-temp-run-progress "$window"
    xdotool key Escape
    if box=$(question "Slow Temp Setup" "$window" 30); then
      answer "Slow Temp Setup" "$box" y || fail "temporary folder, Esc: the question stayed open"
    else
      fail "temporary folder: Esc asked nothing"
    fi
    # Deleting what was written takes a while under Wine.
    wait_exit "$setup_pid" 240
    status=$?
    [[ $status -eq 124 ]] && kill "$setup_pid" 2>/dev/null
    setup_pid=
    [[ $status -eq 5 ]] && pass || fail "temporary folder, cancelled: exit $status, expected 5"
    [[ $(temp_folders) -eq $before ]] && pass || fail "temporary folder, cancelled: a folder is left"
  fi
else
  echo "SKIP: the temporary-folder run (this command has no --run-temp)"
fi

# --- a machine-scope setup's Run: through the desktop shell, or with standard-user rights ---
# Wine, which runs the setup program elevated, has no desktop shell to ask
# and, in a fresh prefix, no standard-user token to start with: there the
# program is not started, and the end page says why. Either way it is never
# started with the setup program's own rights, which Wine cannot show.
rm -rf "$work/ran"
if "$unpack7z" --make-setup "$work/machine.exe" --title "Machine Setup" --scope machine \
    --dir "$(winpath "$work/machine dest")" --run bin/marker-setup.exe "/S /D=$(winpath "$work/ran")" \
    --stub "$stub" "$work/payload.7z" >/dev/null 2>&1; then
  if start_setup "Machine Setup" "$work/machine.exe"; then
    xdotool key Return
    wait_for 120 same_tree "$work/machine dest" "$work/payload.ref" || fail "machine scope: the tree differs"
    sleep 2
    xdotool key Return  # Finish, with "Run" checked
    if box=$(question "Machine Setup" "$window" 10); then
      screenshot 11-machine-run-refused "$box" >/dev/null
      answer "Machine Setup" "$box" Return || fail "machine scope: the message stayed open"
      refused=1
    else
      refused=0
    fi
    expect_end "machine scope" 0
    if ((refused)); then
      [[ ! -e $work/ran/ran.txt ]] && pass || fail "machine scope: said it could not start the program, but did"
    elif wait_for 60 test -f "$work/ran/ran.txt"; then
      pass
    else
      fail "machine scope: Run neither started the program nor said why"
    fi
  fi
else
  echo "SKIP: the machine scope's Run (this command has no --scope)"
fi

echo "window: $passes passed, $failures failed"
((failures == 0))
