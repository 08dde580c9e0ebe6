#!/bin/bash
# DLLs planted beside the setup program, as in a Downloads folder, under
# Wine with native DLLs preferred for their names: the setup program loads
# none of them, silently and with its window, and still installs. Each
# planted DLL writes a marker when it is loaded; a control program in the
# same folder, which loads them by name as a program without the stub's
# restriction does, shows that each would be taken from there.
#
#   planted_dll_test.sh UNPACK7Z STUB.exe RUNNER WORKDIR
#
# RUNNER is the build's Wine wrapper (wine64-run.sh or wine32-run.sh). The
# DLLs are built here with the MinGW compiler for the stub's machine. The
# window part needs Xvfb and xdotool, and is skipped without them.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
unpack7z=$1
stub=$2
runner=$3
work=$4
rm -rf "$work" && mkdir -p "$work"
work=$(realpath "$work") unpack7z=$(realpath "$unpack7z") stub=$(realpath "$stub") runner=$(realpath "$runner")

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }
winpath() { echo "Z:${1//\//\\}"; }

names=(version imm32 uxtheme dwmapi cryptbase userenv propsys winmm profapi)

# The stub's machine, from its PE header: i386 (0x14c) or x86-64 (0x8664).
pe=$(od -An -tu4 -j60 -N4 "$stub" | tr -d ' ')
machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$stub" | tr -d ' ')
case $machine in
  014c) cc=i686-w64-mingw32-gcc ;;
  8664) cc=x86_64-w64-mingw32-gcc ;;
  *) echo "FAIL: $stub is not an i386 or x86-64 program (machine $machine)"; exit 1 ;;
esac
command -v "$cc" >/dev/null || { echo "FAIL: $cc is missing"; exit 1; }

# --- the planted DLLs and the control program -----------------------------------------
dl=$work/dl
mkdir -p "$dl"
cat >"$work/marker.c" <<'CODE'
#include <windows.h>
/* Writes <this DLL's path>.loaded when a process loads it. */
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH + 8];
    DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      lstrcatW(path, L".loaded");
      HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
      if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
    }
  }
  return TRUE;
}
CODE
cat >"$work/control.c" <<'CODE'
#include <windows.h>
/* Loads each DLL named on the command line by its name alone. */
int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) LoadLibraryW(argv[i]);
  return 0;
}
CODE
for name in "${names[@]}"; do
  "$cc" -shared -s -O2 -o "$dl/$name.dll" "$work/marker.c" || { echo "FAIL: cannot build $name.dll"; exit 1; }
done
"$cc" -municode -s -O2 -o "$work/control.exe" "$work/control.c" || { echo "FAIL: cannot build control.exe"; exit 1; }
cp "$work/control.exe" "$dl/control.exe"

# The build's runner, with native DLLs preferred for the planted names.
overrides="$(IFS=,; echo "${names[*]}")=n,b"
sed "s|^export WINEDLLOVERRIDES=.*|export WINEDLLOVERRIDES='mscoree,mshtml=;$overrides'|" "$runner" \
  >"$work/run-native.sh"
chmod +x "$work/run-native.sh"
grep -q "$overrides" "$work/run-native.sh" || { echo "FAIL: cannot set WINEDLLOVERRIDES in $runner"; exit 1; }

markers() { find "$dl" -name '*.loaded' -printf '%f ' 2>/dev/null; }

# The control: every planted DLL is loaded from the folder, so the check
# below can see a load.
(cd "$dl" && "$work/run-native.sh" control.exe "${names[@]/%/.dll}" >/dev/null 2>&1 </dev/null)
for name in "${names[@]}"; do
  [[ -e $dl/$name.dll.loaded ]] && pass || fail "control: $name.dll planted in the folder was not loaded, so its check shows nothing"
done
rm -f "$dl"/*.loaded

# --- a setup program in the folder ----------------------------------------------------
payload=$work/payload
mkdir -p "$payload/bin" "$payload/docs"
printf 'app\n' >"$payload/bin/app.txt"
printf 'Grüße\n' >"$payload/docs/grüße.txt"
(cd "$payload" && 7zz a -t7z -bd -bso0 -bsp0 "$work/payload.7z" .) >/dev/null || { echo "FAIL: 7zz a"; exit 1; }
7zz x -bd -bso0 -bsp0 -o"$work/payload.ref" "$work/payload.7z" >/dev/null || { echo "FAIL: 7zz x"; exit 1; }
"$unpack7z" --make-setup "$dl/setup.exe" --title "Planted" --dir "$(winpath "$work/window dest")" \
  --stub "$stub" "$work/payload.7z" >"$work/make.log" 2>&1 || { echo "FAIL: make-setup: $(cat "$work/make.log")"; exit 1; }

# Silent, started from the folder (the current folder is searched too).
(cd "$dl" && "$work/run-native.sh" setup.exe /S "/D=$(winpath "$work/silent dest")" \
  >"$work/silent.stdout" 2>"$work/silent.stderr" </dev/null)
status=$?
[[ $status -eq 0 ]] && pass || fail "silent install beside planted DLLs: exit $status: $(cat "$work/silent.stderr")"
diff -r "$work/silent dest" "$work/payload.ref" >/dev/null 2>&1 && pass || fail "silent install: the tree differs from 7zz x"
loaded=$(markers)
[[ -z $loaded ]] && pass || fail "silent install loaded planted DLLs: $loaded"
rm -f "$dl"/*.loaded

# The window, which brings in user32, gdi32, comctl32, shell32 and ole32 and
# what they load: Enter installs into the configured folder, Enter finishes.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  display=
  start_xvfb "$work/xvfb.log" 121 150
  if [[ -z $display ]]; then
    fail "Xvfb did not start"
  else
    setup_pid=
    trap '[[ -n $setup_pid ]] && kill $setup_pid 2>/dev/null; kill $xvfb 2>/dev/null' EXIT
    (cd "$dl" && DISPLAY=$display exec "$work/run-native.sh" setup.exe >"$work/window.log" 2>&1 </dev/null) &
    setup_pid=$!
    window=$(DISPLAY=$display timeout 90 xdotool search --sync --onlyvisible --name '^Planted$' 2>/dev/null | head -n1)
    if [[ -z $window ]]; then
      fail "no setup window appeared: $(cat "$work/window.log")"
    else
      DISPLAY=$display xdotool windowfocus --sync "$window" 2>/dev/null
      sleep 1
      DISPLAY=$display xdotool key Return
      for _ in $(seq 1 100); do
        diff -r "$work/window dest" "$work/payload.ref" >/dev/null 2>&1 && break
        sleep 0.3
      done
      diff -r "$work/window dest" "$work/payload.ref" >/dev/null 2>&1 && pass ||
        fail "window install: the tree differs from 7zz x"
      sleep 1
      DISPLAY=$display xdotool key Return
    fi
    for _ in $(seq 1 100); do kill -0 "$setup_pid" 2>/dev/null || break; sleep 0.3; done
    kill "$setup_pid" 2>/dev/null
    wait "$setup_pid" 2>/dev/null
    setup_pid=
    loaded=$(markers)
    [[ -z $loaded ]] && pass || fail "the window loaded planted DLLs: $loaded"
  fi
else
  echo "SKIP: the window beside planted DLLs (no Xvfb or xdotool)"
fi

echo "planted DLLs: $passes passed, $failures failed"
((failures == 0))
